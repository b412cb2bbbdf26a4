/* The part of the Python 2.7 C API that the morvane module uses, declared
 * for building that module without a Python 2.7 installation. Together with
 * the stand-in library (standin.c) the module then runs inside a Python 3
 * interpreter: functions that Python 3 still has with the same signature
 * resolve to the running interpreter; the others map to morvane27_ shims.
 * On a machine with Python 2.7, build against its own headers instead. */
#ifndef MORVANE_PY27_PYTHON_H
#define MORVANE_PY27_PYTHON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PY_MAJOR_VERSION 2
#define PY_MINOR_VERSION 7
#define PYTHON_API_VERSION 1013

typedef intptr_t Py_ssize_t;
typedef struct _object PyObject;
typedef struct _ts PyThreadState;

typedef PyObject *(*PyCFunction)(PyObject *, PyObject *);
typedef struct PyMethodDef {
  const char *ml_name;
  PyCFunction ml_meth;
  int ml_flags;
  const char *ml_doc;
} PyMethodDef;
#define METH_VARARGS 0x0001
#define METH_KEYWORDS 0x0002

#if defined(_WIN32)
#define MORVANE27_EXPORT __declspec(dllexport)
#else
#define MORVANE27_EXPORT __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define PyMODINIT_FUNC extern "C" MORVANE27_EXPORT void
#else
#define PyMODINIT_FUNC MORVANE27_EXPORT void
#endif

/* Reference counts, through the functions rather than the object layout. */
void Py_IncRef(PyObject *);
void Py_DecRef(PyObject *);
#define Py_INCREF(o) Py_IncRef((PyObject *)(o))
#define Py_DECREF(o) Py_DecRef((PyObject *)(o))
#define Py_XDECREF(o) Py_DecRef((PyObject *)(o))

extern struct _object _Py_NoneStruct;
#define Py_None (&_Py_NoneStruct)
#define Py_RETURN_NONE return Py_INCREF(Py_None), Py_None

extern PyObject *PyExc_ImportError;
extern PyObject *PyExc_OSError;
extern PyObject *PyExc_OverflowError;
extern PyObject *PyExc_RuntimeError;
extern PyObject *PyExc_SyntaxError;
extern PyObject *PyExc_TypeError;
extern PyObject *PyExc_ValueError;

PyObject *PyErr_Format(PyObject *, const char *, ...);
void PyErr_SetString(PyObject *, const char *);
void PyErr_SetObject(PyObject *, PyObject *);
PyObject *PyErr_Occurred(void);
void PyErr_Clear(void);
PyObject *PyErr_NoMemory(void);
int PyErr_CheckSignals(void);
void PyErr_Fetch(PyObject **, PyObject **, PyObject **);
void PyErr_Restore(PyObject *, PyObject *, PyObject *);

Py_ssize_t PyTuple_Size(PyObject *);
PyObject *PyTuple_GetItem(PyObject *, Py_ssize_t);
PyObject *PyTuple_Pack(Py_ssize_t, ...);
Py_ssize_t PyDict_Size(PyObject *);
PyObject *PyDict_GetItemString(PyObject *, const char *);
int PyDict_Next(PyObject *, Py_ssize_t *, PyObject **, PyObject **);

double PyFloat_AsDouble(PyObject *);
PyObject *PyObject_Call(PyObject *, PyObject *, PyObject *);
PyObject *PyObject_Type(PyObject *);
PyObject *PyObject_GetAttrString(PyObject *, const char *);
int PyObject_SetAttrString(PyObject *, const char *, PyObject *);
PyObject *PyImport_ImportModule(const char *);

PyObject *PySys_GetObject(char *);
int PyFile_WriteString(const char *, PyObject *);
extern const char *Py_FileSystemDefaultEncoding;

PyObject *PyUnicode_AsEncodedString(PyObject *, const char *, const char *);

PyThreadState *PyEval_SaveThread(void);
void PyEval_RestoreThread(PyThreadState *);
#define Py_BEGIN_ALLOW_THREADS { PyThreadState *_save = PyEval_SaveThread();
#define Py_END_ALLOW_THREADS PyEval_RestoreThread(_save); }

/* What Python 3 no longer has: the stand-in library's shims. */
int morvane27_String_Check(PyObject *);
int morvane27_Unicode_Check(PyObject *);
char *morvane27_String_AsString(PyObject *);
int morvane27_String_AsStringAndSize(PyObject *, char **, Py_ssize_t *);
PyObject *morvane27_String_FromStringAndSize(const char *, Py_ssize_t);
PyObject *morvane27_Int_FromLong(long);
int morvane27_File_SoftSpace(PyObject *, int);
PyObject *morvane27_InitModule4(const char *, PyMethodDef *, const char *,
                                PyObject *, int);

#define PyString_Check(o) morvane27_String_Check(o)
#define PyUnicode_Check(o) morvane27_Unicode_Check(o)
#define PyString_AsString morvane27_String_AsString
#define PyString_AsStringAndSize morvane27_String_AsStringAndSize
#define PyString_FromStringAndSize morvane27_String_FromStringAndSize
#define PyInt_FromLong morvane27_Int_FromLong
#define PyFile_SoftSpace morvane27_File_SoftSpace
#define Py_InitModule4 morvane27_InitModule4

#ifdef __cplusplus
}
#endif

#endif
