// The private extension module korvane_irt._kernels: the table kernels of
// table_kernels.hpp behind the frame's argument binding and conversions
// (keywords, strict dtype and dimension checks, results handed to NumPy,
// Ctrl-C, MemoryError), with one addition: an ArgumentError of a kernel
// becomes ValueError.
#include <deque>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/binding.hpp"
#include "irt/cat_engine.hpp"
#include "irt/table_kernels.hpp"

namespace korvane::irt {
namespace {

// Maps a kernel's function pointer to a Python fastcall entry point; only the specialization for
// plain function pointers is defined, so def of any other kind of callable does not compile.
template <auto Kernel>
struct Bound;

template <class R, class... A, R (*Kernel)(A...)>
struct Bound<Kernel> {
  // Set by def to the signature stored in functions(); call dereferences it, so def must run
  // before the function object can be called. A second def of the same kernel would overwrite it.
  static inline const frame::Signature* signature = nullptr;
  using Values = std::tuple<std::decay_t<A>...>;

  template <std::size_t... K>
  static bool load_all(PyObject** slots, Values& values, std::index_sequence<K...>) {
    const frame::Signature& sig = *signature;
    // && folds left to right and stops at the first failing conversion.
    return (frame::Caster<std::tuple_element_t<K, Values>>::load(slots[K], sig.params[K].name.c_str(),
                                                                 std::get<K>(values)) &&
            ...);
  }

  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr std::size_t n = sizeof...(A);
    // At least one element, because a zero-length array is not standard C++.
    PyObject* slots[n == 0 ? 1 : n];
    // bind places each positional or keyword argument in the slot of its parameter, in declaration
    // order; on failure the Python error is already set.
    if (!signature->bind(args, nargs, kwnames, slots)) return nullptr;
    return frame::guarded([&]() -> PyObject* {
      // Default-constructed holders, filled by load_all and then moved into the kernel by
      // std::apply.
      Values values;
      if (!load_all(slots, values, std::index_sequence_for<A...>{})) return nullptr;
      try {
        return frame::to_python(std::apply(Kernel, std::move(values)));
      } catch (const ArgumentError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
      }
    });
  }
};

// The function definitions live as long as the process: the function
// objects point into them.
std::deque<frame::Function>& functions() {
  // Allocated and never deleted, so it also outlives static destruction. A deque never moves its
  // elements on emplace_back, so the pointers to each entry's method and signature strings stay
  // valid.
  static auto* list = new std::deque<frame::Function>();
  return *list;
}

template <auto Kernel>
void def(const char* name, std::initializer_list<frame::Arg> args, const char* doc) {
  using B = Bound<Kernel>;
  frame::Function& f = functions().emplace_back();
  f.signature = frame::make_signature(name, args, doc, std::tuple_size_v<typename B::Values>);
  f.method.ml_name = f.signature.name.c_str();
  // The detour through void (*)() avoids a direct cast between unrelated function-pointer types;
  // ml_flags tells Python the real calling convention.
  f.method.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&B::call));
  f.method.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  f.method.ml_doc = f.signature.doc.c_str();
  B::signature = &f.signature;
}

// The order of the def calls is the order of __all__ and of the module attributes.
void declare() {
  def<table_estep>(
      "table_estep", {"codes", "table", "offsets", "log_prior"},
      "E-step over a table of log category probabilities: (loglik (N,), counts (R, Q)) with counts[offsets[j] + k, q] "
      "the posterior weight at node q of the persons answering k to item j.");
  def<table_posterior>("table_posterior", {"codes", "table", "offsets", "log_prior"},
                       "Marginal log-likelihoods and posterior weights: (loglik (N,), posterior (N, Q)).");
  def<table_summary>("table_summary", {"codes", "table", "offsets", "log_prior", "nodes"},
                     "Marginal log-likelihoods, posterior means and posterior SDs of the nodes: "
                     "(loglik (N,), mean (N,), sd (N,)).");
  def<table_information>(
      "table_information", {"codes", "table", "offsets", "log_prior", "scores", "param_index"},
      "Sums for the observed information by Louis' identity: (ess (P, P), outer (P, P), grad (P,)) with "
      "ess = sum_i sum_q w_iq s_i(q) s_i(q)^T, outer = sum_i g_i g_i^T and grad = sum_i g_i.");
  def<cat_item_tables>("cat_item_tables", {"kinds", "pstart", "params", "offsets", "theta"},
                       "Closed-form items at abilities theta: (log P (R, Q), Fisher information (J, Q)).");
  def<cat_run>("cat_run",
               {"kinds", "pstart", "params", "offsets", "nodes", "log_prior", "table", "info_grid", "true_theta",
                "start_theta",
                "forced_items", "forced_categories", "n_forced", "start_items", "locations", "stratum", "area",
                "area_target", "enemy_offsets", "enemy_items", "exposure_k", "eligibility", "int_options",
                "float_options", "cuts", "seed", "first"},
               "Adaptive tests, one examinee per task: (items, categories, theta, se, length, stop, band, "
               "considered, criteria).");
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvane_irt._kernels",
    "Kernels over tables of log category probabilities (private to korvane_irt).",
    -1,  // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
  static bool initialised = false;
  // A second run would append duplicate entries to functions() and repoint every Bound::signature.
  if (initialised) {
    PyErr_SetString(PyExc_ImportError, "korvane_irt._kernels can be initialised only once per process");
    return nullptr;
  }
  try {
    // Any C++ exception from building the signatures surfaces as ImportError with its message.
    declare();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  PyObject* all = PyList_New(0);
  // AddObjectRef takes its own reference, so `all` is still released below even though names are
  // appended to it afterwards.
  bool ok = all && PyModule_AddObjectRef(module, "__all__", all) == 0;
  // Passed to each function object as its module name.
  PyObject* module_name = ok ? PyModule_GetNameObject(module) : nullptr;
  ok = ok && module_name;
  for (frame::Function& f : functions()) {
    if (!ok) break;
    PyObject* fn = PyCFunction_NewEx(&f.method, module, module_name);
    PyObject* name = fn ? PyUnicode_FromString(f.signature.name.c_str()) : nullptr;
    // Append and SetAttr take their own references, so name and fn are released right after; the
    // first failure stops the loop with its Python error still pending.
    ok = name && PyList_Append(all, name) == 0 && PyObject_SetAttr(module, name, fn) == 0;
    Py_XDECREF(name);
    Py_XDECREF(fn);
  }
  Py_XDECREF(module_name);
  Py_XDECREF(all);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  initialised = true;
  return module;
}

}  // namespace
}  // namespace korvane::irt

// The name must be PyInit_ followed by the last part of the module name, _kernels, for the import
// system to find it.
PyMODINIT_FUNC PyInit__kernels() { return korvane::irt::create_module(); }
