/* The stand-in library: what the Python 2.7 module needs and Python 3 lacks,
 * done on the running Python 3 interpreter with Python 2's semantics.
 * Python 2's str is Python 3's bytes; its unicode is Python 3's str. */
#include <Python.h>

int morvane27_String_Check(PyObject *o) { return PyBytes_Check(o); }

int morvane27_Unicode_Check(PyObject *o) { return PyUnicode_Check(o); }

char *morvane27_String_AsString(PyObject *o) { return PyBytes_AsString(o); }

int morvane27_String_AsStringAndSize(PyObject *o, char **s, Py_ssize_t *n) {
  return PyBytes_AsStringAndSize(o, s, n);
}

PyObject *morvane27_String_FromStringAndSize(const char *s, Py_ssize_t n) {
  return PyBytes_FromStringAndSize(s, n);
}

PyObject *morvane27_Int_FromLong(long value) { return PyLong_FromLong(value); }

/* The print statement's soft-space flag of a file object: sets it to
 * `newflag` and gives the old one. An object without the attribute counts
 * as 0; failures to read or set it are ignored, as Python 2 ignores them. */
int morvane27_File_SoftSpace(PyObject *f, int newflag) {
  long oldflag = 0;
  PyObject *v = PyObject_GetAttrString(f, "softspace");
  if (v == NULL) {
    PyErr_Clear();
  } else {
    if (PyLong_Check(v)) oldflag = PyLong_AsLong(v);
    Py_DECREF(v);
  }
  v = PyLong_FromLong(newflag);
  if (v == NULL) {
    PyErr_Clear();
  } else {
    if (PyObject_SetAttrString(f, "softspace", v) != 0) PyErr_Clear();
    Py_DECREF(v);
  }
  return (int)oldflag;
}

/* Module creation as Python 2 does it: the module object is the one that
 * sys.modules holds under `name` (created there when absent), and each
 * function is stored in its dictionary with the module's name. */
PyObject *morvane27_InitModule4(const char *name, PyMethodDef *methods,
                                const char *doc, PyObject *self, int apiver) {
  if (apiver != 1013) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "Python C API version mismatch for module %.100s: "
                         "This Python has API version 1013, module %.100s "
                         "has version %d.",
                         name, name, apiver) < 0) {
      return NULL;
    }
  }
  PyObject *module = PyImport_AddModule(name);
  if (module == NULL) return NULL;
  PyObject *dict = PyModule_GetDict(module);
  PyObject *module_name = PyUnicode_FromString(name);
  if (module_name == NULL) return NULL;
  for (PyMethodDef *ml = methods; ml != NULL && ml->ml_name != NULL; ++ml) {
    PyObject *function = PyCFunction_NewEx(ml, self, module_name);
    if (function == NULL || PyDict_SetItemString(dict, ml->ml_name, function) != 0) {
      Py_XDECREF(function);
      Py_DECREF(module_name);
      return NULL;
    }
    Py_DECREF(function);
  }
  Py_DECREF(module_name);
  if (doc != NULL) {
    PyObject *text = PyUnicode_FromString(doc);
    if (text == NULL || PyDict_SetItemString(dict, "__doc__", text) != 0) {
      Py_XDECREF(text);
      return NULL;
    }
    Py_DECREF(text);
  }
  return module;
}
