// Prints the interface of the module, as declared by the units, as JSON:
// the functions in registration order with their parameters (name, kind,
// annotation, default), result annotations and docstring.  tools/stubs.py
// turns it into the type-stub skeleton and the function table of the tests.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "frame/binding.hpp"

namespace korvane {
void declare_all(Registry&);
std::span<const std::string_view> registration_order();
}  // namespace korvane

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  korvane::Registry registry;
  // If declaring the units throws, its message goes to stderr and the tool exits with status 1
  // before printing anything.
  try {
    korvane::declare_all(registry);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::string out = "[\n";
  bool first_fn = true;
  // Output follows the registration order, not the registry's own order. Each name is found by a
  // linear scan, and if several descriptions share a name the last one wins.
  for (std::string_view name : korvane::registration_order()) {
    const korvane::frame::Description* found = nullptr;
    for (const auto& d : registry.functions()) {
      if (d.name == name) found = &d;
    }
    // A name in the order with no declaration aborts with status 1, and nothing partial reaches
    // stdout.
    if (!found) {
      std::fprintf(stderr, "%.*s is in the registration order but not declared\n",
                   static_cast<int>(name.size()), name.data());
      return 1;
    }
    const auto& d = *found;
    // The comma goes before every object except the first, so the JSON array has no trailing
    // comma.
    out += first_fn ? "" : ",\n";
    first_fn = false;
    out += "  {\"name\": " + quoted(d.name) + ", \"doc\": " + quoted(d.doc) + ",\n   \"params\": [";
    for (std::size_t k = 0; k < d.params.size(); ++k) {
      const auto& p = d.params[k];
      out += (k ? ", " : "") + std::string("{\"name\": ") + quoted(p.name) + ", \"kind\": " + quoted(p.kind.code) +
             ", \"annotation\": " + quoted(p.kind.annotation);
      // The "default" key is left out entirely when the default text is empty.
      if (!p.default_text.empty()) out += ", \"default\": " + quoted(p.default_text);
      out += "}";
    }
    out += "],\n   \"result\": " + quoted(d.result) + ", \"results\": [";
    for (std::size_t k = 0; k < d.results.size(); ++k) out += (k ? ", " : "") + quoted(d.results[k]);
    out += "]}";
  }
  out += "\n]\n";
  // The JSON is built first and printed only after this count check, so a declared function
  // missing from the order also fails with status 1 and empty stdout.
  if (registry.functions().size() != korvane::registration_order().size()) {
    std::fprintf(stderr, "%zu functions declared, %zu in the registration order\n", registry.functions().size(),
                 korvane::registration_order().size());
    return 1;
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
