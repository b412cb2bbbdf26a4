// The Python module `morvane`:
//   resize_dataset(in_dir, out_dir, resize_scale, *, jobs=1, keep_going=False, ...)
// with the keyword-only parameters of keyword_only_parameters[].
// One source for Python 3 (PyInit_morvane, built for the stable ABI of 3.8
// and later) and Python 2.7 (initmorvane).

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
static PyObject* morvane_size(size_t value) { return PyLong_FromSize_t(value); }
#define MORVANE_INIT_FUNC PyMODINIT_FUNC
#else
#ifdef _WIN32
// Python 2's str on Windows is in the ANSI code page ("mbcs"): the
// library's UTF-8 recoded into it, what it lacks as "?".
static PyObject* morvane_native_text(const char* bytes, Py_ssize_t size) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes, size, "replace");
  if (!text) return NULL;
  PyObject* native = PyUnicode_AsEncodedString(text, "mbcs", "replace");
  Py_DECREF(text);
  return native;
}
#else
static PyObject* morvane_native_text(const char* bytes, Py_ssize_t size) {
  return PyString_FromStringAndSize(bytes, size);
}
#endif
static PyObject* morvane_int(long value) { return PyInt_FromLong(value); }
static PyObject* morvane_size(size_t value) { return PyInt_FromSize_t(value); }
// Python 2's PyMODINIT_FUNC leaves the symbol's visibility to the build,
// which hides everything else.
#if defined(__GNUC__) && !defined(_WIN32)
#define MORVANE_INIT_FUNC extern "C" __attribute__((visibility("default"))) void
#else
#define MORVANE_INIT_FUNC PyMODINIT_FUNC
#endif
#endif
// ---------------------------------------------------------------------------

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "rescale/check/preview.h"
#include "rescale/error.h"
#include "rescale/formats/format.h"
#include "rescale/image_limits.h"
#include "rescale/resize_options.h"
#include "rescale/run/run.h"
#include "rescale/run_options.h"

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
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// Thrown by the run's sinks, with the Python exception set, to end the run.
// Not a std::exception, so that nothing takes it for a sample's failure.
struct python_error_set {};

constexpr const char* function_name = "resize_dataset";
constexpr const char* parameter_names[] = {"in_dir", "out_dir", "resize_scale"};
constexpr Py_ssize_t parameter_count = 3;

// What one call asks of its run besides the three arguments.
struct call_settings {
  morvane::run_options run;
  bool keep_going = false;
  bool quiet = false;
  PyObject* preview = nullptr;  // borrowed from the call's arguments
  PyObject* progress = nullptr;  // borrowed from the call's arguments
};

// ---- keyword-only parameters ------------------------------------------------

// The rescaling parameters as the module's messages name them.
const morvane::option_spelling keyword_spelling = {
    "resize_scale", "None",      "max_side",       "upscale=False", "interpolation",
    "quality",      "",          "min_side",       "size",          "(width, height)",
    "fit",          "fit=\"",   "\"",            "anchor",        "pad_value",
    "(r, g, b)",    "min_visibility"};

std::optional<std::string> keyword_name(PyObject* key);

// A whole-number keyword from `low` to `high`, as `rule` says ("jobs must
// be from 0 to 1024"): a TypeError for what is not an integer, a
// ValueError with the rule for one out of range.
int whole_keyword(PyObject* value, long low, long high, const std::string& rule, long* number) {
  py_ref index(PyNumber_Index(value));
  // Python 2's PyNumber_Index may give an int, which PyLong_* refuse.
  py_ref whole(index ? PyNumber_Long(index.get()) : nullptr);
  if (!whole) return -1;
  int overflow = 0;
  *number = PyLong_AsLongAndOverflow(whole.get(), &overflow);
  if (*number == -1 && PyErr_Occurred()) return -1;
  if (overflow) {
    PyErr_Format(PyExc_ValueError, "%.200s() %s", function_name, rule.c_str());
    return -1;
  }
  if (*number < low || *number > high) {
    PyErr_Format(PyExc_ValueError, "%.200s() %s, not %ld", function_name, rule.c_str(), *number);
    return -1;
  }
  return 0;
}

// The rule of a whole-number keyword of the module's own.
std::string range_rule(const char* name, long low, long high) {
  return std::string(name) + " must be from " + std::to_string(low) + " to " +
         std::to_string(high);
}

// A whole-number rescaling keyword, held to the library's rule for it.
int rescaling_keyword(PyObject* value, morvane::rescale_option option, long* number) {
  morvane::whole_range range = morvane::range_of(option);
  return whole_keyword(value, range.low, range.high,
                       morvane::range_rule(option, keyword_spelling), number);
}

// A truth-value keyword: any object, as `if value:` takes it.
int truth_keyword(PyObject* value, bool* truth) {
  int result = PyObject_IsTrue(value);
  if (result < 0) return -1;
  *truth = result != 0;
  return 0;
}

// jobs: an integer from 0 to max_jobs; 0 for one worker per CPU.
int set_jobs(PyObject* value, call_settings* settings) {
  long jobs;
  if (whole_keyword(value, 0, morvane::max_jobs, range_rule("jobs", 0, morvane::max_jobs),
                    &jobs) < 0) {
    return -1;
  }
  settings->run.jobs = static_cast<unsigned>(jobs);
  return 0;
}

int set_keep_going(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->keep_going);
}

// max_side: None, or the longer side every image is brought to.
int set_max_side(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  long side;
  if (rescaling_keyword(value, morvane::rescale_option::max_side, &side) < 0) return -1;
  settings->run.resize.max_side = static_cast<int>(side);
  return 0;
}

int set_upscale(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->run.resize.upscale);
}

// min_side: None, or the shorter side every image is brought to.
int set_min_side(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  long side;
  if (rescaling_keyword(value, morvane::rescale_option::min_side, &side) < 0) return -1;
  settings->run.resize.min_side = static_cast<int>(side);
  return 0;
}

// size: None, or (width, height), the output size of every image.
int set_size(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  if (!PyTuple_Check(value) || PyTuple_Size(value) != 2) {
    PyErr_Format(PyExc_TypeError, "%.200s() size must be a tuple (width, height)",
                 function_name);
    return -1;
  }
  const std::string rule = "size must be (width, height), each side from 1 to " +
                           std::to_string(morvane::max_jpeg_side);
  long width, height;
  if (whole_keyword(PyTuple_GetItem(value, 0), 1, morvane::max_jpeg_side, rule, &width) < 0 ||
      whole_keyword(PyTuple_GetItem(value, 1), 1, morvane::max_jpeg_side, rule, &height) < 0) {
    return -1;
  }
  settings->run.resize.size =
      morvane::image_size{static_cast<int>(width), static_cast<int>(height)};
  return 0;
}

// A keyword naming one of `choices` (a string), or None for none given.
template <typename named>
int named_keyword(PyObject* value, const char* keyword, std::optional<named> (*lookup)(std::string_view),
                  const char* choices, std::optional<named>* into) {
  if (value == Py_None) return 0;
  std::optional<std::string> name = keyword_name(value);
  if (PyErr_Occurred()) return -1;
  if (!name) {
    PyErr_Format(PyExc_TypeError, "%.200s() %s must be a string", function_name, keyword);
    return -1;
  }
  *into = lookup(*name);
  if (!*into) {
    PyErr_Format(PyExc_ValueError, "%.200s() %s must be %s, not '%.100s'", function_name,
                 keyword, choices, name->c_str());
    return -1;
  }
  return 0;
}

// fit: "stretch", "within", "pad" or "crop", with size.
int set_fit(PyObject* value, call_settings* settings) {
  return named_keyword(value, "fit", morvane::fit_named, morvane::fit_choices,
                       &settings->run.resize.fit);
}

// anchor: "center" or "top-left", with pad or crop.
int set_anchor(PyObject* value, call_settings* settings) {
  return named_keyword(value, "anchor", morvane::anchor_named, "center or top-left",
                       &settings->run.resize.anchor);
}

// pad_value: an integer from 0 to 255, or (r, g, b) of them; kept as
// blue, green, red.
int set_pad_value(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  const std::string rule = "pad_value must be from 0 to 255, or three of them (r, g, b)";
  long channels[3];
  if (PyTuple_Check(value)) {
    if (PyTuple_Size(value) != 3) {
      PyErr_Format(PyExc_TypeError, "%.200s() pad_value must be an integer or a tuple (r, g, b)",
                   function_name);
      return -1;
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
      if (whole_keyword(PyTuple_GetItem(value, i), 0, 255, rule, &channels[i]) < 0) return -1;
    }
  } else {
    if (whole_keyword(value, 0, 255, rule, &channels[0]) < 0) return -1;
    channels[1] = channels[2] = channels[0];
  }
  settings->run.resize.pad_value = std::array<int, 3>{
      static_cast<int>(channels[2]), static_cast<int>(channels[1]), static_cast<int>(channels[0])};
  return 0;
}

// min_visibility: a number from 0 to 1, taken as the decimal its repr
// writes (0.07 is seven hundredths), with crop.
int set_min_visibility(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  py_ref number(PyNumber_Float(value));
  if (!number) return -1;
  py_ref text(PyObject_Repr(number.get()));
  std::optional<std::string> written = text ? keyword_name(text.get()) : std::nullopt;
  if (!written) return -1;
  std::optional<morvane::decimal_fraction> least = morvane::decimal_fraction_of(*written);
  std::uint64_t unit = 1;
  for (int i = 0; least && i < least->places; ++i) unit *= 10;
  if (!least || least->digits > unit) {
    PyErr_Format(PyExc_ValueError, "%.200s() min_visibility must be from 0 to 1, not %.100s",
                 function_name, written->c_str());
    return -1;
  }
  settings->run.resize.min_visibility = least;
  return 0;
}

// interpolation: one of the method names, as a string.
int set_interpolation(PyObject* value, call_settings* settings) {
  std::optional<std::string> name = keyword_name(value);
  if (PyErr_Occurred()) return -1;
  if (!name) {
    PyErr_Format(PyExc_TypeError, "%.200s() interpolation must be a string", function_name);
    return -1;
  }
  std::optional<morvane::interpolation> method = morvane::interpolation_named(*name);
  if (!method) {
    PyErr_Format(PyExc_ValueError, "%.200s() %s, not '%.100s'", function_name,
                 morvane::interpolation_rule(keyword_spelling).c_str(), name->c_str());
    return -1;
  }
  settings->run.resize.method = *method;
  return 0;
}

int set_round_coordinates(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->run.resize.round_coordinates);
}

int set_shrink_on_load(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->run.resize.shrink_on_load);
}

int set_quality(PyObject* value, call_settings* settings) {
  long quality;
  if (rescaling_keyword(value, morvane::rescale_option::quality, &quality) < 0) return -1;
  settings->run.resize.quality = static_cast<int>(quality);
  return 0;
}

// max_pixels: the pixel limit; 0 for OpenCV's own.
int set_max_pixels(PyObject* value, call_settings* settings) {
  py_ref index(PyNumber_Index(value));
  py_ref number(index ? PyNumber_Long(index.get()) : nullptr);
  if (!number) return -1;
  unsigned long long pixels = PyLong_AsUnsignedLongLong(number.get());
  if (pixels == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%.200s() max_pixels must be 0 or more", function_name);
    return -1;
  }
  settings->run.max_pixels = pixels;
  return 0;
}

int set_wait(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->run.wait);
}

// shard: None, or (K, N), two integers with 0 <= K < N.
int set_shard(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  if (!PyTuple_Check(value) || PyTuple_Size(value) != 2) {
    PyErr_Format(PyExc_TypeError, "%.200s() shard must be a tuple (K, N)", function_name);
    return -1;
  }
  long index, count;
  if (whole_keyword(PyTuple_GetItem(value, 1), 1, UINT_MAX, range_rule("shard count", 1, UINT_MAX),
                    &count) < 0 ||
      whole_keyword(PyTuple_GetItem(value, 0), 0, count - 1,
                    range_rule("shard index", 0, count - 1), &index) < 0) {
    return -1;
  }
  settings->run.shard =
      morvane::shard_spec{static_cast<unsigned>(index), static_cast<unsigned>(count)};
  return 0;
}

int set_resume(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->run.resume);
}

int set_overwrite(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->run.overwrite);
}

int set_xml_only(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->run.xml_only);
}

// format: None, or the name of the input's layout ("voc", "coco", "yolo").
int set_format(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  std::optional<std::string> name = keyword_name(value);
  if (PyErr_Occurred()) return -1;
  if (!name) {
    PyErr_Format(PyExc_TypeError, "%.200s() format must be a string", function_name);
    return -1;
  }
  settings->run.format = morvane::format_named(*name);
  if (!settings->run.format) {
    PyErr_Format(PyExc_ValueError, "%.200s() format must be %s, not '%.100s'", function_name,
                 morvane::format_choices().c_str(), name->c_str());
    return -1;
  }
  return 0;
}

// yolo_task: None, or "obb", the one task a YOLO label line does not show.
int set_yolo_task(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  std::optional<std::string> task = keyword_name(value);
  if (PyErr_Occurred()) return -1;
  if (!task) {
    PyErr_Format(PyExc_TypeError, "%.200s() yolo_task must be a string", function_name);
    return -1;
  }
  if (*task != "obb") {
    PyErr_Format(PyExc_ValueError,
                 "%.200s() yolo_task must be \"obb\" (the one task a label line does not "
                 "show), not '%.100s'",
                 function_name, task->c_str());
    return -1;
  }
  settings->run.oriented_boxes = true;
  return 0;
}

// preview: None, or where to write the output's contact sheet (converted
// with the paths).
int set_preview(PyObject* value, call_settings* settings) {
  if (value != Py_None) settings->preview = value;
  return 0;
}

// quiet: no progress lines on sys.stdout; notes and progress= as ever.
int set_quiet(PyObject* value, call_settings* settings) {
  return truth_keyword(value, &settings->quiet);
}

// progress: None, or what is called with (done, total, entry name) after
// each sample.
int set_progress(PyObject* value, call_settings* settings) {
  if (value == Py_None) return 0;
  if (!PyCallable_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%.200s() progress must be callable or None",
                 function_name);
    return -1;
  }
  settings->progress = value;
  return 0;
}

// The parameters after `*`: a name and what its value sets. Each is
// optional; the values are taken in this order, after the paths.
struct keyword_only_parameter {
  const char* name;
  int (*apply)(PyObject* value, call_settings* settings);
};
constexpr keyword_only_parameter keyword_only_parameters[] = {
    {"jobs", set_jobs},
    {"keep_going", set_keep_going},
    {"max_side", set_max_side},
    {"upscale", set_upscale},
    {"min_side", set_min_side},
    {"size", set_size},
    {"fit", set_fit},
    {"anchor", set_anchor},
    {"pad_value", set_pad_value},
    {"min_visibility", set_min_visibility},
    {"interpolation", set_interpolation},
    {"round_coordinates", set_round_coordinates},
    {"quality", set_quality},
    {"shrink_on_load", set_shrink_on_load},
    {"max_pixels", set_max_pixels},
    {"preview", set_preview},
    {"wait", set_wait},
    {"shard", set_shard},
    {"resume", set_resume},
    {"overwrite", set_overwrite},
    {"xml_only", set_xml_only},
    {"format", set_format},
    {"yolo_task", set_yolo_task},
    {"progress", set_progress},
    {"quiet", set_quiet},
};
constexpr std::size_t keyword_only_count =
    sizeof keyword_only_parameters / sizeof keyword_only_parameters[0];

// ---- argument binding ------------------------------------------------------

// The arguments of one call, borrowed: the three parameters, then the
// keyword-only ones in their table's order (null where not given).
struct bound_arguments {
  PyObject* parameters[parameter_count];
  PyObject* keyword_only[keyword_only_count] = {};
};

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
  char* text;
  Py_ssize_t size;
#if MORVANE_PY3
  if (PyBytes_AsStringAndSize(ascii.get(), &text, &size) < 0) return std::nullopt;
#else
  if (PyString_AsStringAndSize(ascii.get(), &text, &size) < 0) return std::nullopt;
#endif
  return std::string(text, static_cast<std::size_t>(size));
}

int parameter_index(const std::string& name) {
  for (int i = 0; i < parameter_count; ++i) {
    if (name == parameter_names[i]) return i;
  }
  return -1;
}

int keyword_only_index(const std::string& name) {
  for (std::size_t i = 0; i < keyword_only_count; ++i) {
    if (name == keyword_only_parameters[i].name) return static_cast<int>(i);
  }
  return -1;
}

// Binds the call's arguments, looking for problems in this order: the
// positional count, a parameter given neither way, then each leftover
// keyword in the dictionary's order. Returns -1 with a TypeError set on the
// first problem.
int bind_arguments(PyObject* args, PyObject* kwargs, bound_arguments* bound) {
  Py_ssize_t positional = PyTuple_Size(args);
  bool has_keywords = kwargs != nullptr && PyDict_Size(kwargs) > 0;
  if (!has_keywords) {
    if (positional != parameter_count) return takes_exactly(positional), -1;
  } else if (positional > parameter_count) {
    return takes_exactly(positional), -1;
  }
  for (Py_ssize_t i = 0; i < parameter_count; ++i) {
    bound->parameters[i] =
        i < positional ? PyTuple_GetItem(args, i)
                       : (has_keywords ? PyDict_GetItemString(kwargs, parameter_names[i])
                                       : nullptr);
    if (!bound->parameters[i]) return takes_exactly(i), -1;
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
    if (index >= 0 && index < positional) {
      PyErr_Format(PyExc_TypeError,
                   "%s() got multiple values for keyword argument '%s'",
                   function_name, name->c_str());
      return -1;
    }
    if (index >= 0) continue;
    int extra = keyword_only_index(*name);
    if (extra < 0) {
      PyErr_Format(PyExc_TypeError,
                   "%.200s() got an unexpected keyword argument '%.200s'",
                   function_name, name->c_str());
      return -1;
    }
    bound->keyword_only[extra] = value;
  }
  return 0;
}

int apply_keyword_only(const bound_arguments& bound, call_settings* settings) {
  for (std::size_t i = 0; i < keyword_only_count; ++i) {
    if (bound.keyword_only[i] &&
        keyword_only_parameters[i].apply(bound.keyword_only[i], settings) < 0) {
      return -1;
    }
  }
  return 0;
}

#if !MORVANE_PY3
// A path from Python 2's file-system bytes: on Windows in the ANSI code
// page ("mbcs"), so that names outside it cannot reach the module there;
// elsewhere the bytes themselves. 0, or -1 with the exception set.
int path_from_native(const char* text, fs::path* path) {
#ifdef _WIN32
  py_ref wide(PyUnicode_Decode(text, static_cast<Py_ssize_t>(std::strlen(text)), "mbcs",
                               "strict"));
  if (!wide) return -1;
  *path = fs::path(std::wstring(PyUnicode_AS_UNICODE(wide.get()),
                                static_cast<std::size_t>(PyUnicode_GET_SIZE(wide.get()))));
#else
  *path = fs::path(std::string(text));
#endif
  return 0;
}
#endif

// Path argument `position` (1 for in_dir, 2 for out_dir, 0 for a keyword
// one) as the interpreter's own file functions take one: on Python 3 str,
// bytes or os.PathLike; on Python 2 str or unicode, through the converter
// that its os functions use, so that each error is theirs.
int to_path(PyObject* object, int position, fs::path* path) {
#if MORVANE_PY3 && defined(_WIN32)
  (void)position;
  PyObject* text = nullptr;
  if (!PyUnicode_FSDecoder(object, &text)) return -1;
  py_ref owner(text);
  wchar_t* wide = PyUnicode_AsWideCharString(text, nullptr);
  if (!wide) return -1;
  *path = fs::path(wide);
  PyMem_Free(wide);
  return 0;
#elif MORVANE_PY3
  (void)position;
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(object, &bytes)) return -1;
  py_ref owner(bytes);
  *path = fs::path(std::string(PyBytes_AsString(bytes),
                               static_cast<std::size_t>(PyBytes_Size(bytes))));
  return 0;
#else
  if (position == 0) {
    char* text = nullptr;
    if (!PyArg_Parse(object, "et:resize_dataset", Py_FileSystemDefaultEncoding, &text)) {
      return -1;
    }
    int converted = path_from_native(text, path);
    PyMem_Free(text);
    return converted;
  }
  py_ref args(position == 1 ? PyTuple_Pack(1, object)
                            : PyTuple_Pack(2, Py_None, object));
  if (!args) return -1;
  char* text = nullptr;
  PyObject* earlier;
  int parsed = position == 1
                   ? PyArg_ParseTuple(args.get(), "et:resize_dataset",
                                      Py_FileSystemDefaultEncoding, &text)
                   : PyArg_ParseTuple(args.get(), "Oet:resize_dataset", &earlier,
                                      Py_FileSystemDefaultEncoding, &text);
  if (!parsed) return -1;
  int converted = path_from_native(text, path);
  PyMem_Free(text);
  return converted;
#endif
}

// ---- errors ----------------------------------------------------------------

PyObject* path_object(const fs::path& path) {
  std::string text = morvane::display(path);
  return morvane_native_text(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The exception class for a file error. Python 3 picks the OSError subclass
// from errno. Python 2 raises OSError where the operation was on names (a
// directory created or listed, a name moved or removed, as os.makedirs,
// os.listdir, os.rename and os.remove do), and IOError where it was on a
// file's contents (opened, read or written, as open() and file objects do).
PyObject* file_error_type(const morvane::error& e) {
#if MORVANE_PY3
  (void)e;
  return PyExc_OSError;
#else
  return e.operation() == morvane::file_operation::names ? PyExc_OSError : PyExc_IOError;
#endif
}

// `type` with the message `text`, whose names are decoded as the
// interpreter decodes file names (on Python 3 undecodable bytes escaped,
// never an empty message).
void set_message_error(PyObject* type, const char* text) {
  py_ref message(morvane_native_text(text, static_cast<Py_ssize_t>(std::strlen(text))));
  if (message) PyErr_SetObject(type, message.get());
}

// OSError / IOError (errno, strerror, filename).
void set_file_error(const morvane::error& e) {
  py_ref code(morvane_int(e.code()));
  py_ref reason(morvane_native_text(e.reason().data(),
                                    static_cast<Py_ssize_t>(e.reason().size())));
  py_ref filename(path_object(e.path()));
  if (!code || !reason || !filename) return;
  py_ref args(PyTuple_Pack(3, code.get(), reason.get(), filename.get()));
  if (!args) return;
  py_ref exception(PyObject_Call(file_error_type(e), args.get(), nullptr));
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
    set_message_error(PyExc_SyntaxError, e.what());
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
    case morvane::error_kind::refused:
      return set_message_error(PyExc_ValueError, e.what());
    case morvane::error_kind::overflow:
      return set_message_error(PyExc_OverflowError, e.what());
    case morvane::error_kind::image:
      return set_message_error(PyExc_RuntimeError, e.what());
  }
}

void set_python_error(const std::exception& failure) {
  if (auto* e = dynamic_cast<const morvane::error*>(&failure)) {
    set_python_error(*e);
  } else if (dynamic_cast<const std::bad_alloc*>(&failure)) {
    PyErr_NoMemory();
  } else {
    set_message_error(PyExc_RuntimeError, failure.what());
  }
}

void set_python_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    set_python_error(e);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown failure");
  }
}

// The pending exception, taken out of the thread's state and owned; put
// back with restore().
class fetched_error {
 public:
  fetched_error() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~fetched_error() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  fetched_error(const fetched_error&) = delete;
  fetched_error& operator=(const fetched_error&) = delete;

  // The exception object itself (a new reference), or null.
  PyObject* exception() {
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    Py_XINCREF(value_);
    return value_;
  }
  void restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
  }

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
};

// ---- the interpreter lock --------------------------------------------------

// Releases the interpreter lock for its lifetime, so that other Python
// threads run meanwhile; the code it covers touches no Python object except
// while a `holding` of it exists.
class lock_released {
 public:
  lock_released() : state_(PyEval_SaveThread()) {}
  ~lock_released() { PyEval_RestoreThread(state_); }
  lock_released(const lock_released&) = delete;
  lock_released& operator=(const lock_released&) = delete;

  // Holds the lock again, on the thread that released it, for its lifetime.
  class holding {
   public:
    explicit holding(lock_released& released) : released_(released) {
      PyEval_RestoreThread(released_.state_);
    }
    ~holding() { released_.state_ = PyEval_SaveThread(); }
    holding(const holding&) = delete;
    holding& operator=(const holding&) = delete;

   private:
    lock_released& released_;
  };

 private:
  PyThreadState* state_;
};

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

// Writes a note of the run as a line "morvane: <note>" to the current
// sys.stderr, where there is one; a note that cannot be written is let go.
void write_note(const std::string& note) {
  PyObject* err = PySys_GetObject(const_cast<char*>("stderr"));
  if (err == nullptr || err == Py_None) return;
  Py_INCREF(err);
  py_ref owner(err);
  std::string line = "morvane: " + note + "\n";
#if MORVANE_PY3
  py_ref text(morvane_native_text(line.data(), static_cast<Py_ssize_t>(line.size())));
  if (!text || PyFile_WriteObject(text.get(), err, Py_PRINT_RAW) < 0) PyErr_Clear();
#else
  if (PyFile_WriteString(line.c_str(), err) < 0) PyErr_Clear();
#endif
}

// Prints a finished sample's line, then lets a pending signal (Ctrl-C) end
// the run. A signal that came during the sample is taken before the write,
// so that it cannot cut the line of a sample that is already on disk.
bool print_progress_then_check_signals(const std::string& line) {
  if (PyErr_CheckSignals() == 0) {
    if (print_progress(line) == 0) return true;
    // A signal that came while the line was being written (its handler runs
    // in the interrupted write) left the committed sample's line unwritten.
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
  }
  fetched_error signal;
  if (print_progress(line) < 0) PyErr_Clear();
  signal.restore();
  return false;
}

// Appends (entry name, exception) for a skipped sample to `skipped`.
int record_skipped(PyObject* skipped, const fs::path& name, const std::exception& failure) {
  set_python_error(failure);
  fetched_error error;
  py_ref exception(error.exception());
  py_ref entry(path_object(name));
  if (!exception || !entry) return -1;
  py_ref pair(PyTuple_Pack(2, entry.get(), exception.get()));
  return pair ? PyList_Append(skipped, pair.get()) : -1;
}

// Calls `progress` with (done, total, entry name) for a settled sample.
// -1 with the exception set where it raises.
int call_progress(PyObject* progress, const morvane::run_progress& at, const fs::path& name) {
  py_ref done(morvane_size(at.settled));
  py_ref total(morvane_size(at.total));
  py_ref entry(path_object(name));
  if (!done || !total || !entry) return -1;
  py_ref result(
      PyObject_CallFunctionObjArgs(progress, done.get(), total.get(), entry.get(), nullptr));
  return result ? 0 : -1;
}

// ---- the function ----------------------------------------------------------

// Runs the dataset with the interpreter lock released, taking it back only
// inside the sinks (which write to sys.stdout, record skipped samples and
// check for signals) and to raise. `deferred`, where set, is the error of a
// factor that could not be converted, and `resize_scale` a stand-in for it:
// the run raises it at its first stop check (rescale/run_options.h), with
// one worker so that nothing is read ahead of it: while it waits for a
// lock, or else before the output root's run record is compared with the
// arguments, which would hold the stand-in, and before the first sample. A
// run without samples that waits for nothing ends without raising it, as
// it uses no factor. Returns the call's result, or null with the exception
// set.
PyObject* run(const fs::path& in_dir, const fs::path& out_dir,
              std::optional<double> resize_scale, const std::optional<fs::path>& preview,
              call_settings& settings, fetched_error* deferred) {
  py_ref skipped(settings.keep_going ? PyList_New(0) : nullptr);
  if (settings.keep_going && !skipped) return nullptr;
  // Held for the run: the callable may drop the caller's references to it.
  Py_XINCREF(settings.progress);
  py_ref progress_held(settings.progress);
  morvane::run_options& options = settings.run;
  options.names = morvane::keyword_names;
  std::exception_ptr failure;
  bool python_failed = false;
  // What ends the run once the progress callable has heard of the sample
  // at hand (a signal, a line that could not be written): that sample is
  // in place, or skipped, all the same.
  std::unique_ptr<fetched_error> after_progress;
  // Ends the run with the pending exception, or with the progress callable
  // given keeps it for after the call.
  auto end_after_sample = [&] {
    if (!settings.progress) throw python_error_set{};
    if (!after_progress) after_progress = std::make_unique<fetched_error>();
  };
  {
    lock_released released;
    if (!settings.quiet) {
      options.print_line = [&](const std::string& line) {
        lock_released::holding lock(released);
        if (!print_progress_then_check_signals(line)) end_after_sample();
      };
    }
    if (settings.progress) {
      options.progress = [&](const morvane::run_progress& at, const fs::path& name) {
        lock_released::holding lock(released);
        int called = call_progress(settings.progress, at, name);
        if (after_progress) {
          if (called < 0) PyErr_Clear();
          after_progress->restore();
          after_progress.reset();
          throw python_error_set{};
        }
        if (called < 0) throw python_error_set{};
      };
    }
    options.note = [&](const std::string& note) {
      lock_released::holding lock(released);
      write_note(note);
    };
    if (skipped) {
      options.skip_failed = [&](const fs::path& name, const std::exception& sample_failure) {
        lock_released::holding lock(released);
        if (record_skipped(skipped.get(), name, sample_failure) < 0 ||
            PyErr_CheckSignals() < 0) {
          end_after_sample();
        }
      };
    }
    if (deferred) {
      options.jobs = 1;  // nothing is read ahead of the first sample
      options.check_stop = [&] {
        lock_released::holding lock(released);
        deferred->restore();
        throw python_error_set{};
      };
    } else {
      // Also while waiting for the output root: Ctrl-C ends the wait.
      options.check_stop = [&] {
        lock_released::holding lock(released);
        if (PyErr_CheckSignals() < 0) throw python_error_set{};
      };
    }
    try {
      if (preview) morvane::refuse_sheet_in_dataset(*preview, {in_dir, out_dir});
      morvane::run_counts counts = morvane::resize_dataset(in_dir, out_dir, resize_scale, options);
      if (counts.objects_removed) {
        lock_released::holding lock(released);
        write_note(std::to_string(counts.objects_removed) +
                   (counts.objects_removed == 1 ? " object was" : " objects were") +
                   " cropped out");
      }
      if (preview) {
        morvane::write_contact_sheet(out_dir, *preview, morvane::default_preview_samples,
                                     options.jobs, [&] {
                                       lock_released::holding lock(released);
                                       if (PyErr_CheckSignals() < 0) throw python_error_set{};
                                     },
                                     options.format ? options.format
                                                    : &morvane::format_of_root(in_dir));
      }
    } catch (const python_error_set&) {
      python_failed = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (after_progress) {
    after_progress->restore();
    python_failed = true;
  }
  if (failure) set_python_error(failure);
  if (failure || python_failed) return nullptr;
  if (skipped) return skipped.release();
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* resize_dataset(PyObject*, PyObject* args, PyObject* kwargs) {
  bound_arguments bound;
  if (bind_arguments(args, kwargs, &bound) < 0) return nullptr;
  fs::path in_dir, out_dir;
  if (to_path(bound.parameters[1], 2, &out_dir) < 0 ||
      to_path(bound.parameters[0], 1, &in_dir) < 0) {
    return nullptr;
  }
  call_settings settings;
  if (apply_keyword_only(bound, &settings) < 0) return nullptr;
  std::optional<fs::path> preview;
  if (settings.preview) {
    fs::path sheet;
    if (to_path(settings.preview, 0, &sheet) < 0) return nullptr;
    if (!morvane::sheet_format_of(sheet)) {
      PyErr_Format(PyExc_ValueError, "%.200s() preview must end in .png, .jpg or .jpeg, not '%.200s'",
                   function_name, morvane::display(sheet).c_str());
      return nullptr;
    }
    preview = sheet;
  }
  // The rules that keywords keep together, in the module's spelling (the
  // run would refuse them in its own); a factor beside max_side is an
  // argument of the wrong type. Without max_side, a factor that is None
  // fails as any other that is not a number.
  PyObject* factor = bound.parameters[2];
  const morvane::resize_options& resize = settings.run.resize;
  bool own_rule = resize.max_side || resize.min_side || resize.size;
  if (std::optional<morvane::option_problem> wrong = morvane::find_option_problem(
          resize, factor != Py_None || !own_rule, keyword_spelling)) {
    PyErr_Format(wrong->option == morvane::rescale_option::resize_scale ? PyExc_TypeError
                                                                          : PyExc_ValueError,
                 "%.200s() %s", function_name, wrong->text.c_str());
    return nullptr;
  }
  if (own_rule) return run(in_dir, out_dir, std::nullopt, preview, settings, nullptr);
  double resize_scale = PyFloat_AsDouble(factor);
  if (resize_scale == -1.0 && PyErr_Occurred()) {
    fetched_error deferred;
    return run(in_dir, out_dir, 1.0, preview, settings, &deferred);
  }
  return run(in_dir, out_dir, resize_scale, preview, settings, nullptr);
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

MORVANE_INIT_FUNC initmorvane(void) {
  PyObject* module = Py_InitModule4("morvane", module_methods, nullptr, nullptr,
                                    PYTHON_API_VERSION);
  if (module == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "init morvane");
  }
}

#endif
