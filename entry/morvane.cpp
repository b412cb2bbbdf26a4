// The Python module `morvane`: resize_dataset(in_dir, out_dir, resize_scale).
// One source for Python 3 (PyInit_morvane) and Python 2.7 (initmorvane).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// ---- Python 2 / 3 compatibility ------------------------------------------
#if PY_MAJOR_VERSION >= 3
#define MORVANE_PY3 1
#else
#define MORVANE_PY3 0
#endif

#if MORVANE_PY3
// Progress lines and file names as Python sees file names: decoded from the
// file system's bytes, undecodable bytes escaped.
static PyObject* morvane_native_text(const char* bytes, Py_ssize_t size) {
  return PyUnicode_DecodeFSDefaultAndSize(bytes, size);
}
static PyObject* morvane_int(long value) { return PyLong_FromLong(value); }
#else
static PyObject* morvane_native_text(const char* bytes, Py_ssize_t size) {
  return PyString_FromStringAndSize(bytes, size);
}
static PyObject* morvane_int(long value) { return PyInt_FromLong(value); }
#endif
// ---------------------------------------------------------------------------

#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "rescale/error.h"
#include "rescale/sample.h"

namespace {

namespace fs = std::filesystem;

// Owns one reference.
class py_ref {
 public:
  explicit py_ref(PyObject* object = nullptr) : object_(object) {}
  ~py_ref() { Py_XDECREF(object_); }
  py_ref(const py_ref&) = delete;
  py_ref& operator=(const py_ref&) = delete;
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

constexpr const char* function_name = "resize_dataset";
constexpr const char* parameter_names[] = {"in_dir", "out_dir", "resize_scale"};
constexpr Py_ssize_t parameter_count = 3;

// ---- argument binding ------------------------------------------------------

PyObject* takes_exactly(Py_ssize_t given) {
  return PyErr_Format(PyExc_TypeError,
                      "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                      function_name, "exactly", parameter_count, "s", given);
}

// The keyword's name, for a keyword that is a string; nothing otherwise.
// A Unicode name without a plain ASCII form reads as its escaped form.
std::optional<std::string> keyword_name(PyObject* key) {
#if !MORVANE_PY3
  if (PyString_Check(key)) {
    char* text;
    Py_ssize_t size;
    if (PyString_AsStringAndSize(key, &text, &size) < 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(size));
  }
#endif
  if (!PyUnicode_Check(key)) return std::nullopt;
  py_ref ascii(PyUnicode_AsEncodedString(key, "ascii", "backslashreplace"));
  if (!ascii) {
    PyErr_Clear();
    return std::string("?");
  }
#if MORVANE_PY3
  return std::string(PyBytes_AsString(ascii.get()));
#else
  return std::string(PyString_AsString(ascii.get()));
#endif
}

int parameter_index(const std::string& name) {
  for (int i = 0; i < parameter_count; ++i) {
    if (name == parameter_names[i]) return i;
  }
  return -1;
}

// Binds the call's arguments to the three parameters (borrowed references),
// looking for problems in this order: the positional count, a parameter
// given neither way, then each leftover keyword in the dictionary's order.
// Returns -1 with a TypeError set on the first problem.
int bind_arguments(PyObject* args, PyObject* kwargs, PyObject* bound[3]) {
  Py_ssize_t positional = PyTuple_Size(args);
  bool has_keywords = kwargs != nullptr && PyDict_Size(kwargs) > 0;
  if (!has_keywords) {
    if (positional != parameter_count) return takes_exactly(positional), -1;
  } else if (positional > parameter_count) {
    return takes_exactly(positional), -1;
  }
  for (Py_ssize_t i = 0; i < parameter_count; ++i) {
    bound[i] = i < positional
                   ? PyTuple_GetItem(args, i)
                   : (has_keywords ? PyDict_GetItemString(kwargs, parameter_names[i])
                                   : nullptr);
    if (!bound[i]) return takes_exactly(i), -1;
  }
  if (!has_keywords) return 0;
  Py_ssize_t at = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(kwargs, &at, &key, &value)) {
    std::optional<std::string> name = keyword_name(key);
    if (!name) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                   function_name);
      return -1;
    }
    int index = parameter_index(*name);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError,
                   "%.200s() got an unexpected keyword argument '%.200s'",
                   function_name, name->c_str());
      return -1;
    }
    if (index < positional) {
      PyErr_Format(PyExc_TypeError,
                   "%s() got multiple values for keyword argument '%s'",
                   function_name, name->c_str());
      return -1;
    }
  }
  return 0;
}

// A path argument as the interpreter's own file functions take it: on
// Python 3 str, bytes or os.PathLike; on Python 2 str or unicode.
int to_path(PyObject* object, fs::path* path) {
#if MORVANE_PY3 && defined(_WIN32)
  PyObject* text = nullptr;
  if (!PyUnicode_FSDecoder(object, &text)) return -1;
  py_ref owner(text);
  wchar_t* wide = PyUnicode_AsWideCharString(text, nullptr);
  if (!wide) return -1;
  *path = fs::path(wide);
  PyMem_Free(wide);
  return 0;
#elif MORVANE_PY3
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(object, &bytes)) return -1;
  py_ref owner(bytes);
  *path = fs::path(std::string(PyBytes_AsString(bytes),
                               static_cast<std::size_t>(PyBytes_Size(bytes))));
  return 0;
#else
  if (PyUnicode_Check(object)) {
    py_ref encoded(PyUnicode_AsEncodedString(
        object, Py_FileSystemDefaultEncoding, "strict"));
    return encoded ? to_path(encoded.get(), path) : -1;
  }
  char* text;
  Py_ssize_t size;
  if (!PyString_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "coercing to Unicode: need string or buffer");
    return -1;
  }
  if (PyString_AsStringAndSize(object, &text, &size) < 0) return -1;
  *path = fs::path(std::string(text, static_cast<std::size_t>(size)));
  return 0;
#endif
}

// ---- errors ----------------------------------------------------------------

PyObject* path_object(const fs::path& path) {
  std::string text = morvane::display(path);
  return morvane_native_text(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// OSError(errno, strerror, filename); Python 3 picks the subclass from errno.
void set_file_error(const morvane::error& e) {
  py_ref code(morvane_int(e.code()));
  py_ref reason(morvane_native_text(e.reason().data(),
                                    static_cast<Py_ssize_t>(e.reason().size())));
  py_ref filename(path_object(e.path()));
  if (!code || !reason || !filename) return;
  py_ref args(PyTuple_Pack(3, code.get(), reason.get(), filename.get()));
  if (!args) return;
  py_ref exception(PyObject_Call(PyExc_OSError, args.get(), nullptr));
  py_ref type(exception ? PyObject_Type(exception.get()) : nullptr);
  if (type) PyErr_SetObject(type.get(), exception.get());
}

// xml.etree.ElementTree.ParseError, as the interpreter's own XML parser
// raises it: a SyntaxError with filename, lineno, offset and `position`.
void set_xml_error(const morvane::error& e) {
  py_ref module(PyImport_ImportModule("xml.etree.ElementTree"));
  py_ref type(module ? PyObject_GetAttrString(module.get(), "ParseError")
                     : nullptr);
  if (!type) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SyntaxError, e.what());
    return;
  }
  py_ref message(morvane_native_text(e.what(), static_cast<Py_ssize_t>(
                                                   std::strlen(e.what()))));
  py_ref filename(path_object(e.path()));
  py_ref line(morvane_int(e.line()));
  py_ref column(morvane_int(e.column()));
  if (!message || !filename || !line || !column) return;
  py_ref details(PyTuple_Pack(4, filename.get(), line.get(), column.get(), Py_None));
  py_ref args(details ? PyTuple_Pack(2, message.get(), details.get()) : nullptr);
  py_ref exception(args ? PyObject_Call(type.get(), args.get(), nullptr) : nullptr);
  py_ref position(PyTuple_Pack(2, line.get(), column.get()));
  if (!exception || !position ||
      PyObject_SetAttrString(exception.get(), "position", position.get()) < 0) {
    return;
  }
  PyErr_SetObject(type.get(), exception.get());
}

void set_python_error(const morvane::error& e) {
  switch (e.kind()) {
    case morvane::error_kind::file:
      return set_file_error(e);
    case morvane::error_kind::xml:
      return set_xml_error(e);
    case morvane::error_kind::value:
      return PyErr_SetString(PyExc_ValueError, e.what());
    case morvane::error_kind::overflow:
      return PyErr_SetString(PyExc_OverflowError, e.what());
    case morvane::error_kind::image:
      return PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

void set_python_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const morvane::error& e) {
    set_python_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown failure");
  }
}

// Runs pure C++ work with the interpreter lock released, so that other
// Python threads run meanwhile. `work` must touch no Python object. Returns
// false with the Python exception set when it threw.
template <class Work>
bool run_without_lock(Work&& work) {
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (failure) set_python_error(failure);
  return !failure;
}

// ---- progress --------------------------------------------------------------

// Writes one progress line to the current sys.stdout the way the print
// statement or function writes one value. -1 with the exception set.
int print_progress(const std::string& line) {
  PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));
  if (out == nullptr || out == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return -1;
  }
  Py_INCREF(out);
  py_ref owner(out);
#if MORVANE_PY3
  py_ref text(morvane_native_text(line.data(), static_cast<Py_ssize_t>(line.size())));
  if (!text || PyFile_WriteObject(text.get(), out, Py_PRINT_RAW) < 0) return -1;
#else
  if (PyFile_SoftSpace(out, 0) && PyFile_WriteString(" ", out) < 0) return -1;
  if (PyFile_WriteString(line.c_str(), out) < 0) return -1;
#endif
  return PyFile_WriteString("\n", out);
}

// Prints a finished sample's line, then lets a pending signal (Ctrl-C) end
// the run. A signal that came during the sample is taken before the write,
// so that it cannot cut the line of a sample that is already on disk.
bool print_progress_then_check_signals(const std::string& line) {
  if (PyErr_CheckSignals() == 0) return print_progress(line) == 0;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (print_progress(line) < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return false;
}

// ---- the function ----------------------------------------------------------

PyObject* resize_dataset(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[3];
  if (bind_arguments(args, kwargs, bound) < 0) return nullptr;
  fs::path in_dir, out_dir;
  if (to_path(bound[1], &out_dir) < 0 || to_path(bound[0], &in_dir) < 0) {
    return nullptr;
  }

  std::optional<morvane::dataset_layout> layout;
  if (!run_without_lock([&] { layout = morvane::prepare_layout(in_dir, out_dir); })) {
    return nullptr;
  }
  std::size_t num = layout->names.size();
  if (num == 0) Py_RETURN_NONE;
  // The factor is taken only now: a dataset without samples never uses it.
  double resize_scale = PyFloat_AsDouble(bound[2]);
  if (resize_scale == -1.0 && PyErr_Occurred()) return nullptr;

  for (std::size_t i = 0; i < num; ++i) {
    std::optional<morvane::prepared_sample> sample;
    bool done = run_without_lock([&] {
      sample.emplace(morvane::prepare_sample(*layout, layout->names[i], resize_scale));
      morvane::commit_sample(*layout, *sample);
    });
    if (!done) return nullptr;
    if (!print_progress_then_check_signals(morvane::progress_line(i, num, *sample))) {
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"resize_dataset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resize_dataset)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

#if MORVANE_PY3

static PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "morvane", nullptr, -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_morvane(void) { return PyModule_Create(&module_definition); }

#else

PyMODINIT_FUNC initmorvane(void) {
  PyObject* module = Py_InitModule4("morvane", module_methods, nullptr, nullptr,
                                    PYTHON_API_VERSION);
  if (module == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init morvane");
  }
}

#endif
