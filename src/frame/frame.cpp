// Argument binding, conversion of arguments and results, and the failure
// class.  This is the only unit that uses NumPy's C interface; it looks the
// interface up the first time an array is converted, not at import.
#include "frame/binding.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL korvane_ARRAY_API
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "utils/parallel.hpp"

namespace korvane::frame {
namespace {

// KernelFailure derives directly from BaseException, so that a handler for
// Exception does not swallow it.  Created once, on first use; it is not a
// module attribute.
PyObject* kernel_failure_type() {
  static PyObject* type = PyErr_NewException("korvane.KernelFailure", PyExc_BaseException, nullptr);
  return type;
}

// The flag is set only after a successful import, so a failed load is tried again at the next
// array conversion. The NumPy import error is discarded and replaced by KernelFailure with a fixed
// message.
bool numpy_ready() {
  static bool ready = false;
  if (ready) return true;
  if (_import_array() < 0) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    set_kernel_failure("the NumPy C interface could not be loaded");
    return false;
  }
  ready = true;
  return true;
}

// Maps each Element to the NumPy type number that load_array compares against and that new_array
// and adopt_array create. The return after the switch covers a value outside the four enumerators.
int typenum_of(Element e) {
  switch (e) {
    case Element::Int32: return NPY_INT32;
    case Element::Int64: return NPY_INT64;
    case Element::Bool: return NPY_BOOL;
    case Element::Float64: return NPY_FLOAT64;
  }
  return NPY_FLOAT64;
}

// Used only to state the byte count in new_array's MemoryError; the copy itself uses the item size
// NumPy reports for the new array.
std::size_t element_size(Element e) {
  switch (e) {
    case Element::Int32: return 4;
    case Element::Int64: return 8;
    case Element::Bool: return 1;
    case Element::Float64: return 8;
  }
  return 8;
}

const char* element_name(Element e) {
  switch (e) {
    case Element::Int32: return "int32";
    case Element::Int64: return "int64";
    case Element::Bool: return "bool";
    case Element::Float64: return "float64";
  }
  return "?";
}

// Raises TypeError("argument '<param>': <reason>") with `cause` (a new
// exception object, or null) as its __cause__.
void raise_argument_error(const char* param, PyObject* cause, const std::string& reason) {
  // Consumes `cause` on every path, including when building the message or the TypeError fails, so
  // callers never release it themselves.
  PyObject* message = PyUnicode_FromFormat("argument '%s': %s", param, reason.c_str());
  if (!message) {
    Py_XDECREF(cause);
    return;
  }
  PyObject* error = PyObject_CallOneArg(PyExc_TypeError, message);
  Py_DECREF(message);
  if (!error) {
    Py_XDECREF(cause);
    return;
  }
  if (cause) {
    PyException_SetCause(error, cause);  // steals cause
  }
  PyErr_SetObject(PyExc_TypeError, error);
  Py_DECREF(error);
}

// A reason given as text becomes an underlying TypeError and the cause of the
// prefixed one.
void raise_argument_reason(const char* param, const std::string& reason) {
  // If the text cannot be made, the cause is null and only the prefixed error is attempted.
  PyObject* text = PyUnicode_FromString(reason.c_str());
  PyObject* cause = text ? PyObject_CallOneArg(PyExc_TypeError, text) : nullptr;
  Py_XDECREF(text);
  raise_argument_error(param, cause, reason);
}

// The current exception re-raised as a prefixed TypeError, unless it is an
// OverflowError, which passes through unchanged.
void rewrap_current(const char* param) {
  // Range failures from load_u64 and load_u64_list therefore keep the OverflowError type and
  // message without the argument prefix.
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns `value` into an exception instance so it can serve as __cause__; the
  // traceback that PyErr_Fetch split off is put back on that instance first. Ownership of `value`
  // then passes to raise_argument_error.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) {
    PyException_SetTraceback(value, tb);
    Py_DECREF(tb);
  }
  Py_XDECREF(type);
  std::string reason = "conversion failed";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(s)) reason = utf8;
      else PyErr_Clear();
      Py_DECREF(s);
    } else {
      PyErr_Clear();
    }
  }
  raise_argument_error(param, value, reason);
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

}  // namespace

// PyErr_CheckSignals returns -1 when a Python-level signal handler raised, leaving that exception
// set.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

void set_memory_error(std::size_t bytes, const char* what) {
  PyErr_Format(PyExc_MemoryError, "cannot allocate %zu bytes for %s", bytes, what);
}

void set_kernel_failure(const char* message) {
  PyObject* type = kernel_failure_type();
  if (!type) return;  // the error of creating the class is set
  PyErr_SetString(type, message);
}

// Checks run in a fixed order (NumPy loaded, ndarray type, dimension count, dtype), and the first
// failure sets the error. No contiguity or alignment is required: strides are copied as NumPy
// reports them, in bytes.
bool load_array(PyObject* obj, const char* param, int ndim, Element element, RawView& out) {
  if (!numpy_ready()) return false;
  if (!PyArray_Check(obj)) {
    raise_argument_reason(param, "expected numpy.ndarray, got " + type_name(obj));
    return false;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != ndim) {
    raise_argument_reason(param, "expected " + std::to_string(ndim) + "-dimensional array, got " +
                                     std::to_string(PyArray_NDIM(arr)) + "-dimensional array");
    return false;
  }
  PyArray_Descr* want = PyArray_DescrFromType(typenum_of(element));
  bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
  Py_DECREF(want);
  if (!same) {
    std::string got = "?";
    // The descriptor's str() names the dtype actually given, for example float32; any error from
    // str() or the UTF-8 conversion is cleared so the TypeError below is the only one set.
    if (PyObject* s = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)))) {
      if (const char* u = PyUnicode_AsUTF8(s)) got = u;
      Py_DECREF(s);
    }
    PyErr_Clear();
    raise_argument_reason(param, std::string("expected array of dtype ") + element_name(element) +
                                     ", got dtype " + got);
    return false;
  }
  // The caller's reference keeps the array alive for the whole call; the view
  // is only read.
  out.data = static_cast<const char*>(PyArray_DATA(arr));
  // Only the first ndim entries of shape and strides are written; the rest of RawView is left
  // unset.
  for (int d = 0; d < ndim; ++d) {
    out.shape[d] = PyArray_DIM(arr, d);
    out.strides[d] = PyArray_STRIDE(arr, d);
  }
  return true;
}

// PyFloat_AsDouble returns -1.0 both as a real value and as its failure sentinel; only the pending
// error tells them apart, so passing -1.0 succeeds.
bool load_double(PyObject* obj, const char* param, double& out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    rewrap_current(param);
    return false;
  }
  out = v;
  return true;
}

namespace {
// obj as a Python int (through __index__), or null with a prefixed TypeError.
PyObject* as_index(PyObject* obj, const char* param) {
  // Accepts int and objects with __index__; a float such as 3.0 fails here and becomes "argument
  // 'x': ..." as a TypeError.
  PyObject* n = PyNumber_Index(obj);
  if (!n) rewrap_current(param);
  return n;
}
}  // namespace

bool load_u64(PyObject* obj, const char* param, std::uint64_t& out) {
  PyObject* n = as_index(obj, param);
  if (!n) return false;
  // 2**64 - 1 is a valid result that equals the sentinel, which is why the error check is also
  // needed.
  unsigned long long v = PyLong_AsUnsignedLongLong(n);
  Py_DECREF(n);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    rewrap_current(param);  // negative or too large: OverflowError passes through
    return false;
  }
  out = v;
  return true;
}

bool load_i32(PyObject* obj, const char* param, std::int32_t& out) {
  PyObject* n = as_index(obj, param);
  if (!n) return false;
  int overflow = 0;
  // Out-of-range values for long long set `overflow` to +1 or -1 instead of raising. Values that
  // fit long long but not int32 are caught by the comparisons: 2**31 gives v = 2147483648 >
  // INT32_MAX, so an OverflowError "greater than maximum" is set.
  long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
  Py_DECREF(n);
  if (v == -1 && PyErr_Occurred()) {
    rewrap_current(param);
    return false;
  }
  if (overflow > 0 || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  if (overflow < 0 || v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool load_pair(PyObject* obj, const char* param, Pair& out) {
  if (!PyTuple_Check(obj)) {
    raise_argument_reason(param, "expected tuple, got " + type_name(obj));
    return false;
  }
  // A wrong length is a ValueError without the argument prefix. The two items are converted in
  // order; if the second fails, out.first has already been written.
  Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    return false;
  }
  return load_double(PyTuple_GET_ITEM(obj, 0), param, out.first) &&
         load_double(PyTuple_GET_ITEM(obj, 1), param, out.second);
}

bool load_u64_list(PyObject* obj, const char* param, U64List& out) {
  // str is rejected even though it is a sequence, so "12" is not read character by character.
  // bytes passes the check and iterates as ints, so b"\x01\x02" gives [1, 2].
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise_argument_reason(param, "expected a sequence of integers, got " + type_name(obj));
    return false;
  }
  PyObject* it = PyObject_GetIter(obj);
  if (!it) {
    rewrap_current(param);
    return false;
  }
  // Cleared first, so after a failed item `out` holds the values converted before it.
  out.clear();
  while (PyObject* item = PyIter_Next(it)) {
    std::uint64_t v;
    bool ok = load_u64(item, param, v);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
    out.push_back(v);
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error raised by the iterator; only the
  // pending error separates the two.
  if (PyErr_Occurred()) {
    rewrap_current(param);
    return false;
  }
  return true;
}

// Copies `data` into a new C-contiguous array of the given shape. `count` is the product of the
// extents and is used only for the MemoryError text. For shape {1000, 500} of Float64, count is
// 500000 and bytes is 4,000,000.
PyObject* new_array(Element element, int ndim, const std::size_t* shape, const void* data) {
  if (!numpy_ready()) return nullptr;
  npy_intp dims[3];
  std::size_t count = 1;
  for (int d = 0; d < ndim; ++d) {
    // An extent NumPy cannot represent (possible only for an empty array).
    if (shape[d] > static_cast<std::size_t>(NPY_MAX_INTP)) {
      set_kernel_failure("array size overflows");
      return nullptr;
    }
    dims[d] = static_cast<npy_intp>(shape[d]);
    count *= shape[d];
  }
  PyObject* out = PyArray_SimpleNew(ndim, dims, typenum_of(element));
  if (!out) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      // NumPy's own MemoryError is replaced by one that states the size; any other creation error
      // is left as NumPy set it.
      set_memory_error(count * element_size(element),
                       "a NumPy result array");
    }
    return nullptr;
  }
  const std::size_t bytes = count * PyArray_ITEMSIZE(reinterpret_cast<PyArrayObject*>(out));
  char* dst = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
  const char* src = static_cast<const char*>(data);
  // Large results are copied by the pool, so that the first touch of the new
  // pages is spread over the workers; only raw memory is touched there.
  // The copy is not interrupted: the new array would be lost.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // Only copies above 2 MiB are split. For 4,000,000 bytes, chunks = (4,000,000 + 1,048,575) /
  // 1,048,576 = 4, and the last chunk copies 4,000,000 - 3,145,728 = 854,272 bytes.
  if (bytes > 2 * kChunk) {
    NoInterrupt whole_copy;
    const std::size_t chunks = (bytes + kChunk - 1) / kChunk;
    parallel_for(chunks, [&](std::size_t c) {
      const std::size_t begin = c * kChunk;
      std::memcpy(dst + begin, src + begin, std::min(kChunk, bytes - begin));
    });
  } else if (bytes != 0) {
    std::memcpy(dst, src, bytes);
  }
  return out;
}

// Takes ownership of `data` on entry: each failure path frees it, and on success the array holds
// it.
PyObject* adopt_array(Element element, int ndim, const std::size_t* shape, void* data) {
  if (!numpy_ready()) {
    std::free(data);
    return nullptr;
  }
  npy_intp dims[3];
  for (int d = 0; d < ndim; ++d) {
    if (shape[d] > static_cast<std::size_t>(NPY_MAX_INTP)) {
      std::free(data);
      set_kernel_failure("array size overflows");
      return nullptr;
    }
    dims[d] = static_cast<npy_intp>(shape[d]);
  }
  // A null strides argument gives C-contiguous layout over `data`, and NPY_ARRAY_CARRAY makes it
  // aligned and writable. Until OWNDATA is enabled below, the array does not free the buffer.
  PyObject* out = PyArray_New(&PyArray_Type, ndim, dims, typenum_of(element), nullptr, data, 0, NPY_ARRAY_CARRAY,
                              nullptr);
  if (!out) {
    std::free(data);
    return nullptr;
  }
  // The array owns the buffer: with no memory handler set, NumPy releases an
  // owned buffer with free(), which is how it was allocated.
  PyArray_ENABLEFLAGS(reinterpret_cast<PyArrayObject*>(out), NPY_ARRAY_OWNDATA);
  return out;
}

// ---- binding ----

namespace {

// Joins names the way CPython's missing-argument message does: {a, b} gives 'a' and 'b', and {a,
// b, c} gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) s += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
    s += "'";
    s += names[k];
    s += "'";
  }
  return s;
}

// PyUnicode_Compare returns -1 with an error set when a keyword is not a str. That error is
// cleared, so such a keyword matches nothing and bind reports it as an unexpected keyword
// argument.
bool same_name(PyObject* keyword, const Param& p) {
  if (keyword == p.keyword) return true;
  int eq = PyUnicode_Compare(keyword, p.keyword);
  if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
  return eq == 0;
}

}  // namespace

// Steps run in order: reject surplus positionals, place positionals, place keywords (whose values
// follow the positionals in `args`), report every missing required parameter, then fill defaults.
// For (a, b, c=1.0), f(1, c=2) leaves b empty and raises "f() missing 1 required positional
// argument: 'b'".
bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const {
  const std::size_t n = params.size();
  const char* fname = name.c_str();
  if (static_cast<std::size_t>(nargs) > n) {
    const char* verb = nargs == 1 ? "was" : "were";
    // With no optional parameters the message names a single count, for example "takes 2
    // positional arguments but 3 were given"; otherwise it gives the range from n_required to n.
    if (n_required == n) {
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fname, n,
                   n == 1 ? "" : "s", nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                   fname, n_required, n, nargs, verb);
    }
    return false;
  }
  for (std::size_t k = 0; k < n; ++k) slots[k] = k < static_cast<std::size_t>(nargs) ? args[k] : nullptr;

  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t t = 0; t < nkw; ++t) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, t);
      std::size_t k = 0;
      // Identity first (keywords in calls are interned), then by value.
      while (k < n && keyword != params[k].keyword) ++k;
      if (k == n) {
        k = 0;
        while (k < n && !same_name(keyword, params[k])) ++k;
      }
      if (k == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, keyword);
        return false;
      }
      // A slot is already filled when the same parameter was given by position or by an earlier
      // keyword.
      if (slots[k]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                     params[k].name.c_str());
        return false;
      }
      slots[k] = args[nargs + t];
    }
  }

  std::vector<const char*> missing;
  for (std::size_t k = 0; k < n; ++k) {
    if (!slots[k] && !params[k].default_value) missing.push_back(params[k].name.c_str());
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fname,
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
  }
  // Defaults are filled only after the missing check, so an optional parameter is never counted as
  // missing. The default slots are references borrowed from the Param, which owns them.
  for (std::size_t k = 0; k < n; ++k) {
    if (!slots[k]) slots[k] = params[k].default_value;
  }
  return true;
}

// The declared arity must equal the kernel's, and required parameters must precede optional ones:
// declaring (a, b=1.0, c) throws when c is reached.
Signature make_signature(const char* name, std::initializer_list<Arg> args, const char* doc,
                         std::size_t kernel_arity) {
  if (args.size() != kernel_arity) {
    throw std::runtime_error(std::string(name) + ": " + std::to_string(args.size()) +
                             " parameter names declared for a kernel of " + std::to_string(kernel_arity) +
                             " parameters");
  }
  Signature sig;
  sig.name = name;
  sig.text_signature = "(";
  bool optional_seen = false;
  for (const Arg& a : args) {
    Param p;
    p.name = a.name;
    // Interned so that bind's identity comparison matches the interned keyword names of ordinary
    // calls without a string comparison.
    p.keyword = PyUnicode_InternFromString(a.name);
    if (!p.keyword) throw std::runtime_error("could not create a keyword name");
    if (!sig.params.empty()) sig.text_signature += ", ";
    sig.text_signature += a.name;
    if (std::holds_alternative<std::monostate>(a.fallback)) {
      if (optional_seen) throw std::runtime_error(std::string(name) + ": required parameter after optional");
      ++sig.n_required;
    } else {
      optional_seen = true;
      std::string text;
      if (auto* d = std::get_if<double>(&a.fallback)) {
        p.default_value = PyFloat_FromDouble(*d);
        // Produces repr() text with ".0" added for integral values, so a default of 1.0 shows as
        // "c=1.0".
        char* repr = PyOS_double_to_string(*d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (repr) {
          text = repr;
          PyMem_Free(repr);
        }
      } else if (auto* u = std::get_if<std::uint64_t>(&a.fallback)) {
        p.default_value = PyLong_FromUnsignedLongLong(*u);
        text = std::to_string(*u);
      } else {
        const Pair& pr = std::get<Pair>(a.fallback);
        p.default_value = Py_BuildValue("(dd)", pr.first, pr.second);
        // A pair default appears as "..." in the text signature, although its value is a real
        // tuple.
        text = "...";
      }
      // Empty text means the repr call failed.
      if (!p.default_value || text.empty()) throw std::runtime_error("could not create a default value");
      sig.text_signature += "=" + text;
    }
    sig.params.push_back(std::move(p));
  }
  sig.text_signature += ")";
  // This is the "name(...)\n--\n\n" layout from which CPython reads __text_signature__ and then
  // the docstring.
  sig.doc = sig.name + sig.text_signature + "\n--\n\n" + doc;
  return sig;
}

}  // namespace korvane::frame
