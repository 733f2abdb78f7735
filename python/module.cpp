// corti._corti: the plug-ins, the chain and sound files for Python. Only conversions: every
// plug-in call runs the plug-in's own host-free entry (frame/entry.h), the checks and all,
// on numpy arrays; the chain is chain::Engine, its settings and their checks those of every
// front end (job/settings.h), a whole sound run as Octave runs one (job/whole.h); sounds
// are read by the command's reader.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "chain/workers.h"
#include "frame/entry.h"
#include "frame/plugins.h"
#include "frame/scratch.h"
#include "io/sound.h"
#include "job/analysis.h"
#include "job/batch.h"
#include "job/job.h"
#include "job/settings.h"
#include "job/stimulus.h"
#include "job/whole.h"

namespace py = pybind11;

namespace corti::python {
namespace {

using npy = py::detail::npy_api;

// corti.Error and corti.ModelWarning, made once with the module and never freed.
PyObject* errorType = nullptr;
PyObject* warningType = nullptr;

// obj as an aligned array of dtype, F-ordered: obj itself when it is one already.
py::array require(const py::handle& obj, py::dtype dtype, int order) {
  PyObject* result = npy::get().PyArray_FromAny_(
      obj.ptr(), dtype.release().ptr(), 0, 0,
      npy::NPY_ARRAY_ENSUREARRAY_ | npy::NPY_ARRAY_ALIGNED_ | npy::NPY_ARRAY_FORCECAST_ | order, nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(result);
}

bool alignedFortranDoubles(const py::array& a) {
  return py::array_t<double, py::array::f_style>::check_(a) && (a.flags() & npy::NPY_ARRAY_ALIGNED_);
}

// One input of a plug-in call as the host sees it. Numbers are held as they are; anything
// else is taken as numpy takes it. A double matrix is a real or complex number, or an
// array of real or complex numbers (not booleans) of at most two dimensions: a 1-D array
// is one column. Its data is converted only once the checks ask for it, so that a count
// beyond 32 bits is refused before any copy is made.
class Input {
 public:
  explicit Input(const py::handle& obj) {
    PyObject* o = obj.ptr();
    if (PyFloat_Check(o)) {
      holdNumber(PyFloat_AS_DOUBLE(o), 0, false);
    } else if (PyLong_Check(o) && !PyBool_Check(o)) {
      const double v = PyLong_AsDouble(o);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond a double: as numpy makes it, an array of objects
        return;
      }
      holdNumber(v, 0, false);
    } else if (PyComplex_Check(o)) {
      holdNumber(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o), true);
    } else if (!PyBool_Check(o)) {
      takeArray(obj);
    }
  }

  bool isDouble() const { return isDouble_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }

  frame::Data data() {
    if (!re_) convert();
    return {re_, im_};
  }

  double first() {
    if (held_) return number_[0];
    if (py::array_t<double>::check_(array_)) {
      double v;
      std::memcpy(&v, array_.data(), sizeof v);
      return v;
    }
    return py::float_(array_.attr("flat")[py::int_(0)].attr("real")).cast<double>();
  }

 private:
  void holdNumber(double re, double im, bool complex) {
    isDouble_ = held_ = true;
    rows_ = cols_ = 1;
    number_[0] = re;
    number_[1] = im;
    complex_ = complex;
  }

  void takeArray(const py::handle& obj) {
    if (py::isinstance<py::array>(obj)) {
      array_ = py::reinterpret_borrow<py::array>(obj);
    } else {
      array_ = py::array::ensure(obj);
      if (!array_) return;  // numpy makes no array of it: not a double matrix
    }
    const char kind = array_.dtype().kind();
    if (!(kind == 'f' || kind == 'i' || kind == 'u' || kind == 'c') || array_.ndim() > 2) return;
    isDouble_ = true;
    complex_ = kind == 'c';
    rows_ = array_.ndim() > 0 ? static_cast<std::uint64_t>(array_.shape(0)) : 1;
    cols_ = array_.ndim() > 1 ? static_cast<std::uint64_t>(array_.shape(1)) : 1;
  }

  void convert() {
    if (held_) {
      re_ = &number_[0];
      im_ = complex_ ? &number_[1] : nullptr;
      return;
    }
    if (!complex_) {
      // Aligned float64 in Fortran order (a 1-D contiguous array is) is read where it lies.
      if (!alignedFortranDoubles(array_))
        array_ = require(array_, py::dtype::of<double>(), npy::NPY_ARRAY_F_CONTIGUOUS_);
      re_ = static_cast<const double*>(array_.data());
      return;
    }
    // The plug-ins take the real and imaginary parts apart.
    const py::array z = require(array_, py::dtype::of<std::complex<double>>(), npy::NPY_ARRAY_F_CONTIGUOUS_);
    const std::size_t n = static_cast<std::size_t>(z.size());
    const auto* values = static_cast<const std::complex<double>*>(z.data());
    parts_.resize(2 * n + 1);  // one more, so that an empty input has an address too
    for (std::size_t k = 0; k < n; ++k) {
      parts_[k] = values[k].real();
      parts_[n + k] = values[k].imag();
    }
    re_ = parts_.data();
    im_ = parts_.data() + n;
  }

  bool isDouble_ = false, complex_ = false, held_ = false;
  std::uint64_t rows_ = 0, cols_ = 0;
  double number_[2] = {0, 0};
  py::array array_;
  std::vector<double> parts_;
  const double* re_ = nullptr;
  const double* im_ = nullptr;
};

// A plug-in call from Python: the inputs as numpy sees them, outputs made as Fortran-ordered
// arrays that the kernels write into (complex ones gathered into complex128 at the end),
// the console kept for warnings, and the kernel run without the interpreter lock.
class PythonHost final : public frame::Host {
 public:
  explicit PythonHost(const py::tuple& inputs) {
    inputs_.reserve(inputs.size());
    for (const py::handle& obj : inputs) inputs_.emplace_back(obj);
  }

  int inputs() const override { return static_cast<int>(inputs_.size()); }
  bool isDouble(int k) const override { return inputs_[k].isDouble(); }
  std::uint64_t rows(int k) const override { return inputs_[k].rows(); }
  std::uint64_t cols(int k) const override { return inputs_[k].cols(); }
  frame::Data data(int k) override { return inputs_[k].data(); }
  double first(int k) override { return inputs_[k].first(); }

  double* real(int slot, int rows, int cols) override {
    // calloc: a large block comes as fresh zero pages, so that the kernel, without the
    // interpreter lock, is the first to touch them.
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    auto* data = static_cast<double*>(std::calloc(n > 0 ? n : 1, sizeof(double)));
    if (!data) throw std::bad_alloc();
    py::capsule owner(data, [](void* p) { std::free(p); });
    store(slot).array = py::array_t<double, py::array::f_style>(
        {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)}, data, owner);
    return data;
  }

  frame::ComplexData complex(int slot, int rows, int cols) override {
    Output& out = store(slot);
    out.rows = rows;
    out.cols = cols;
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    out.parts.assign(2 * n + 1, 0.0);
    return {out.parts.data(), out.parts.data() + n};
  }

  void print(const char* text) override { console_.emplace_back(text); }

  void run(frame::KernelCall kernel) override {
    py::gil_scoped_release unlocked;
    ScratchScope scratch;
    kernel();
  }

  // What the plug-in printed, each text as a corti.ModelWarning from the caller's caller.
  void warn() const {
    for (const std::string& text : console_)
      if (PyErr_WarnEx(warningType, text.c_str(), 2) < 0) throw py::error_already_set();
  }

  // Every output slot up to the last one stored, None where none was stored.
  py::tuple outputs() {
    py::tuple result(outputs_.size());
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
      Output& out = outputs_[k];
      if (!out.array && out.rows >= 0) {
        py::array_t<std::complex<double>, py::array::f_style> z(
            {static_cast<py::ssize_t>(out.rows), static_cast<py::ssize_t>(out.cols)});
        const std::size_t n = static_cast<std::size_t>(z.size());
        std::complex<double>* values = z.mutable_data();
        for (std::size_t j = 0; j < n; ++j) values[j] = {out.parts[j], out.parts[n + j]};
        out.array = std::move(z);
      }
      result[k] = out.array ? py::object(out.array) : py::object(py::none());
    }
    return result;
  }

 private:
  struct Output {
    py::object array;
    int rows = -1, cols = -1;   // of a complex output
    std::vector<double> parts;  // its real, then imaginary parts
  };
  Output& store(int slot) {
    if (outputs_.size() <= static_cast<std::size_t>(slot))
      outputs_.resize(static_cast<std::size_t>(slot) + 1);
    outputs_[static_cast<std::size_t>(slot)] = Output{};
    return outputs_[static_cast<std::size_t>(slot)];
  }

  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
  std::vector<std::string> console_;
};

frame::Entry entryNamed(const std::string& name) {
  for (const frame::NamedEntry& e : frame::kEntries)
    if (name == e.name) return e.entry;
  throw py::value_error("corti has no plug-in named '" + name + "'");
}

py::tuple call(const std::string& name, const py::tuple& inputs) {
  const frame::Entry entry = entryNamed(name);
  PythonHost host(inputs);
  try {
    entry(host);
  } catch (const frame::Refusal& refusal) {
    host.warn();
    py::object error = py::reinterpret_borrow<py::object>(errorType)(refusal.message());
    error.attr("identifier") = refusal.identifier();
    PyErr_SetObject(errorType, error.ptr());
    throw py::error_already_set();
  }
  host.warn();
  return host.outputs();
}

// A refusal of the settings' checks (job/settings.h): corti.Error with its identifier and
// its words, after the context ("chain: ").
[[noreturn]] void refused(const job::Refusal& refusal, const std::string& context) {
  py::object error = py::reinterpret_borrow<py::object>(errorType)(context + refusal.what());
  error.attr("identifier") = refusal.identifier();
  PyErr_SetObject(errorType, error.ptr());
  throw py::error_already_set();
}

// What the settings' checks refuse, as corti.Error.
template <typename F>
auto checked(const std::string& context, F f) {
  try {
    return f();
  } catch (const job::Refusal& refusal) {
    refused(refusal, context);
  }
}

bool isNumber(const py::handle& obj) {
  return !PyBool_Check(obj.ptr()) && !py::isinstance(obj, py::module_::import("numpy").attr("bool_")) &&
         (PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
          py::isinstance(obj, py::module_::import("numpy").attr("number")));
}

// A setting's value as Python gives it: True or False, a number, a sequence of numbers (a
// numpy array among them), text, a sequence of texts; anything else as its text, which the
// setting's check reads or refuses.
job::Value valueOf(const py::handle& obj) {
  if (PyBool_Check(obj.ptr()) || py::isinstance(obj, py::module_::import("numpy").attr("bool_")))
    return job::Value::of(obj.cast<bool>());
  if (isNumber(obj) && !PyComplex_Check(obj.ptr())) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return job::Value::of(std::string(py::str(obj)));
    }
    return job::Value::of(v);
  }
  if (py::isinstance<py::str>(obj)) return job::Value::of(obj.cast<std::string>());
  if (py::isinstance<py::array>(obj) || py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    py::list items;
    if (!(py::isinstance<py::array>(obj) && py::reinterpret_borrow<py::array>(obj).ndim() == 0))
      for (const py::handle& item : obj) items.append(item);
    bool texts = items.size() > 0, numbers = true;
    for (const py::handle& item : items) {
      texts = texts && py::isinstance<py::str>(item);
      numbers = numbers && isNumber(item);
    }
    if (texts) return job::Value::of(items.cast<std::vector<std::string>>());
    if (numbers) {
      std::vector<double> v;
      for (const py::handle& item : items) v.push_back(PyFloat_AsDouble(item.ptr()));
      return job::Value::of(v);
    }
    // Of several kinds: each item as its text, which the setting's check reads or refuses.
    std::vector<std::string> v;
    for (const py::handle& item : items) v.push_back(py::str(item));
    return job::Value::of(v);
  }
  return job::Value::of(std::string(py::str(obj)));
}

// The settings of a call by name, None for a default, through the settings' parser.
job::Options optionsOf(const py::dict& settings, const std::string& context) {
  job::Given given;
  for (const auto& [name, value] : settings)
    if (!value.is_none()) given.emplace_back(py::str(name), valueOf(value));
  return checked(context, [&] { return job::parse(given); });
}

// A sound as the chain takes it: a 1-D array of real samples, as float64. Integer arrays
// are samples of a fixed-point format (int16 as a WAV file holds them), read as sound files
// are, into [-1, 1); a sequence that is not an array is numbers.
py::array_t<double> samples(const py::handle& obj) {
  const bool array = py::isinstance<py::array>(obj);
  const py::array a = array ? py::reinterpret_borrow<py::array>(obj) : py::array::ensure(obj);
  const char kind = a ? a.dtype().kind() : 'O';
  if (!(kind == 'f' || kind == 'i' || kind == 'u'))
    throw py::type_error("a sound is an array of real numbers");
  if (a.ndim() != 1)
    throw py::value_error("a sound is one channel of samples, a 1-D array; got " + std::to_string(a.ndim()) +
                          " dimensions");
  if (kind == 'f' || !array) return require(a, py::dtype::of<double>(), npy::NPY_ARRAY_C_CONTIGUOUS_);
  const job::FixedPoint fixed = checked("", [&] {
    return job::fixedPoint(kind == 'i', static_cast<int>(a.itemsize()) * 8, py::str(a.dtype()));
  });
  const py::array_t<double> read = require(a, py::dtype::of<double>(), npy::NPY_ARRAY_C_CONTIGUOUS_);
  py::array_t<double> x(read.size());
  double* v = x.mutable_data();
  std::copy_n(read.data(), read.size(), v);
  for (py::ssize_t k = 0; k < x.size(); ++k) v[k] = (v[k] - fixed.offset) * fixed.scale;
  return x;
}

// n-by-1, as gammatonedesign gives its centre frequencies.
py::array_t<double, py::array::f_style> column(const std::vector<double>& v) {
  py::array_t<double, py::array::f_style> a({v.size(), std::size_t{1}});
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::array_t<std::complex<double>, py::array::f_style> complexMatrix(std::size_t rows, std::size_t cols,
                                                                    const std::vector<double>& re,
                                                                    const std::vector<double>& im) {
  py::array_t<std::complex<double>, py::array::f_style> z({rows, cols});
  std::complex<double>* values = z.mutable_data();
  for (std::size_t k = 0; k < rows * cols; ++k) values[k] = {re[k], im[k]};
  return z;
}

// The settings as they run at those rates: the default highest frequency for them, one
// thread per core unless threads says otherwise.
chain::Settings runSettings(const job::Options& o, const job::Rates& rates, const std::string& context) {
  chain::Settings s = checked(context, [&] { return job::settingsAt(o, rates, ""); });
  if (!o.threadsGiven) s.threads = 0;
  return s;
}

job::Options asRun(job::Options o, const chain::Settings& s) {
  o.settings = s;
  return o;
}

// The rates of a stream at fs, which runs at its own rate (job::checkStreamRate).
job::Rates streamRates(const job::Options& o, double fs) {
  return checked("chain: ", [&] {
    const job::Rates rates = job::rates(o, fs, "");
    job::checkStreamRate(rates);
    return rates;
  });
}

// The streaming engine for one Python object: one call at a time, without the interpreter
// lock while the chain runs. Its gain is the calibration's for a stretch of RMS `rms`.
class Engine {
 public:
  Engine(double fs, const job::Options& o, const py::handle& rms)
      : options_(asRun(o, runSettings(o, streamRates(o, fs), "chain: "))),
        level_(checked("chain: ",
                       [&] {
                         const double r = rms.is_none() ? 1.0 : job::number("rms", valueOf(rms));
                         return job::calibrate(o.calibration, r, "");
                       })),
        engine_(fs, options_.settings, level_.gain, job::savedOutputs(options_), o.block) {}

  // The next samples; every saved output for them, each len(samples)-by-channels.
  py::dict process(const py::handle& sound) {
    py::array_t<double> x = samples(sound);
    const std::size_t n = static_cast<std::size_t>(x.size());
    // NaN or infinite samples refused as in a whole sound, or taken as 0.
    const job::NonFiniteSamples bad = job::nonFiniteSamples(x.data(), n);
    const std::string warning = checked("chain: ", [&] {
      return job::checkFinite("", engine_.fs(), bad.count,
                              static_cast<std::size_t>(engine_.position()) + bad.first, options_);
    });
    if (bad.count) {
      py::array_t<double> zeroed(x.size());
      std::copy_n(x.data(), n, zeroed.mutable_data());
      job::zeroNonFinite(zeroed.mutable_data(), n);
      x = zeroed;
      if (PyErr_WarnEx(warningType, warning.c_str(), 2) < 0) throw py::error_already_set();
    }
    std::map<chain::Output, std::pair<double*, std::size_t>> into;  // data, columns
    py::dict result;
    for (chain::Output o : engine_.saved()) {
      const std::size_t cols =
          o == chain::Output::x ? 1 : static_cast<std::size_t>(engine_.design().nChannels);
      py::array_t<double, py::array::f_style> a({n, cols});
      into[o] = {a.mutable_data(), cols};
      result[chain::name(o)] = std::move(a);
    }
    const double* data = x.data();
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(busy_);
      const std::int64_t start = engine_.position();
      engine_.process(data, n, [&](const chain::Block& b) {
        const auto& [out, cols] = into.at(b.output);
        const std::size_t row = static_cast<std::size_t>(b.first - start),
                          rows = static_cast<std::size_t>(b.nSamples);
        for (std::size_t ch = 0; ch < cols; ++ch)
          std::memcpy(out + ch * n + row, b.data + ch * rows, rows * sizeof(double));
      });
    }
    // A stage's NaN or infinite values refused as in a whole sound, or said once when kept.
    const std::string kept = checked("chain: ", [&] { return job::checkStages(engine_, "", options_); });
    if (!kept.empty() && !kept_) {
      kept_ = true;
      if (PyErr_WarnEx(warningType, kept.c_str(), 2) < 0) throw py::error_already_set();
    }
    return result;
  }

  void reset() {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(busy_);
    engine_.reset();
    kept_ = false;
  }

  const chain::Engine& engine() const { return engine_; }
  const job::Options& options() const { return options_; }
  const job::Level& level() const { return level_; }

 private:
  job::Options options_;
  job::Level level_;
  chain::Engine engine_;
  std::mutex busy_;
  bool kept_ = false;  // the warning of a stage's NaN values kept has been given
};

std::vector<std::string> names(const std::vector<chain::Stage>& stages) {
  std::vector<std::string> v;
  for (chain::Stage s : stages) v.push_back(chain::name(s));
  return v;
}

std::vector<std::string> names(const std::vector<chain::Output>& outputs) {
  std::vector<std::string> v;
  for (chain::Output o : outputs) v.push_back(chain::name(o));
  return v;
}

// The batch's pieces, each the command's own: items from inputs, one sound's run (without
// the interpreter lock) and the manifest. File names cross as the system's bytes, whatever
// they hold, and so does a failure's text, which names the file; the package decodes them
// as os.fsdecode does.
py::dict recordDict(const batch::Record& r) {
  py::dict d;
  d["input"] = py::bytes(r.input);
  d["output"] = py::bytes(r.output);
  d["status"] = r.status;
  d["error"] = py::bytes(r.error);
  d["duration"] = r.duration >= 0 ? py::object(py::float_(r.duration)) : py::object(py::none());
  d["fs"] = r.fs >= 0 ? py::object(py::float_(r.fs)) : py::object(py::none());
  d["calibration"] = r.calibration;
  d["level"] = r.duration >= 0 ? py::object(py::float_(r.level)) : py::object(py::none());
  d["seconds"] = r.seconds;
  return d;
}

batch::Record recordOf(const py::dict& d) {
  batch::Record r;
  r.input = d["input"].cast<std::string>();  // bytes or str
  r.output = d["output"].cast<std::string>();
  r.status = d["status"].cast<std::string>();
  r.error = d["error"].cast<std::string>();
  r.duration = d["duration"].is_none() ? -1 : d["duration"].cast<double>();
  r.fs = d["fs"].is_none() ? -1 : d["fs"].cast<double>();
  r.calibration = d["calibration"].cast<std::string>();
  r.level = d["level"].is_none() ? 0 : d["level"].cast<double>();
  r.seconds = d["seconds"].cast<double>();
  return r;
}

py::tuple sound(const io::Sound& s) {
  return py::make_tuple(py::array_t<double>(s.samples.size(), s.samples.data()), s.fs);
}

// A whole sound through the chain as corti chain runs a file (job::WholeSound): every saved
// output whole, or reduced to frames, without the interpreter lock, and what the result
// says of itself as chain.mat says it, by the same code: the rate, the time of the rows,
// the level as measured and the gain, the calibration, the settings and each output's units.
py::dict runSound(const py::handle& sound, double fs, const py::dict& given, const py::object& progress) {
  const std::string context = "chain: ";
  const job::Options options = optionsOf(given, context);
  const py::array_t<double> x = samples(sound);
  std::unique_ptr<job::WholeSound> whole;
  try {
    whole = std::make_unique<job::WholeSound>(x.data(), static_cast<std::size_t>(x.size()), fs, options);
  } catch (const job::Refusal& refusal) {
    refused(refusal, context);
  }
  const job::Options& o = whole->options();
  const job::Rows& rows = whole->rows();
  py::dict outputs;
  std::map<chain::Output, double*> into;
  for (chain::Output output : whole->saved()) {
    py::array_t<double, py::array::f_style> a({rows.count, whole->columns(output)});
    into[output] = a.mutable_data();
    outputs[chain::name(output)] = std::move(a);
  }
  // `progress(done, total)` in the sound's samples, under the interpreter lock; what it
  // raises (KeyboardInterrupt) stops the run.
  std::function<void(std::size_t, std::size_t)> between;
  if (!progress.is_none())
    between = [&progress](std::size_t done, std::size_t total) {
      py::gil_scoped_acquire locked;
      progress(done, total);
    };
  try {
    py::gil_scoped_release unlocked;
    whole->run(into, between);
  } catch (const job::Refusal& refusal) {
    refused(refusal, context);
  }
  if (o.float32)
    for (const auto& item : outputs)
      outputs[item.first] = py::reinterpret_borrow<py::array>(item.second).attr("astype")("float32", "F");

  py::dict d;
  const chain::Design& bank = whole->design();
  const std::size_t n = static_cast<std::size_t>(bank.nChannels);
  // The model rate of the outputs, and the sound's own.
  fs = whole->fs();
  d["fs"] = fs;
  d["fs_sound"] = whole->rates().sound;
  d["fc"] = column(bank.fc);
  d["b"] = complexMatrix(n, 1, bank.bRe, bank.bIm);
  d["a"] = complexMatrix(n, 5, bank.aRe, bank.aIm);
  d["t0"] = rows.t0;
  d["step"] = rows.step;
  if (o.frameMs > 0) {
    d["frame_rate"] = fs / static_cast<double>(rows.hop);
    d["frame_length"] = static_cast<double>(rows.length) / fs;
    d["hop"] = static_cast<double>(rows.hop) / fs;
  }
  d["n_rows"] = rows.count;
  d["duration"] = static_cast<double>(whole->nSamples()) / fs;
  const job::Level& level = whole->level();
  d["level"] = level.level;
  d["gain"] = level.gain;
  d["calibration"] = level.calibration;
  d["level_text"] = job::levelText(level);
  d["model"] = o.model;
  d["settings"] = job::settingsText(o, fs, whole->rates().sound);
  d["stages"] = names(whole->stages());
  py::dict units;
  for (chain::Output output : whole->saved())
    units[chain::name(output)] = job::units(output, o.settings, o.frameMs > 0);
  d["units"] = units;
  d["outputs"] = outputs;
  // The spike trains, as compact columns: time (s), channel and fibre (from 0).
  job::SpikeTrains& trains = whole->spikeTrains();
  if (trains.on()) {
    const std::vector<spikes::Spike>& all = trains.spikes();
    py::array_t<double> time(all.size());
    py::array_t<std::int32_t> channel(all.size()), fibre(all.size());
    auto t = time.mutable_unchecked<1>();
    auto c = channel.mutable_unchecked<1>();
    auto f = fibre.mutable_unchecked<1>();
    for (std::size_t k = 0; k < all.size(); ++k) {
      t(k) = static_cast<double>(all[k].sample) / fs;
      c(k) = all[k].channel;
      f(k) = all[k].fibre;
    }
    py::dict spiking;
    spiking["time"] = time;
    spiking["channel"] = channel;
    spiking["fibre"] = fibre;
    spiking["fibres"] = trains.fibres();
    spiking["class"] = trains.fibreClass();
    d["spikes"] = spiking;
  }
  py::list said;
  for (const std::string& w : whole->warnings()) said.append(w);
  d["warnings"] = said;
  return d;
}

}  // namespace
}  // namespace corti::python

PYBIND11_MODULE(_corti, m) {
  using namespace corti;
  using namespace corti::python;
  m.doc() = "corti's compiled module: conversions and calls of the C++ model code.";
  m.attr("__version__") = CORTI_VERSION;

  errorType = PyErr_NewExceptionWithDoc(
      "corti.Error",
      "A plug-in refused the call (`identifier` is the plug-in's corti:PLUGIN:REASON and the "
      "message the plug-in's own text, as every host reports it), or a setting or a sound cannot "
      "be used (`identifier` is the setting's corti:NAME, such as corti:loops, or the sound's "
      "corti:REASON, such as corti:nonfinite, and the message the words of the command and "
      "Octave after the context, \"chain: \").",
      PyExc_ValueError, nullptr);
  warningType = PyErr_NewExceptionWithDoc(
      "corti.ModelWarning", "What a plug-in printed to the console, such as \"More channels than samples?\".",
      PyExc_UserWarning, nullptr);
  if (!errorType || !warningType) throw py::error_already_set();
  py::handle(errorType).attr("identifier") = "";  // a setting's: no plug-in's identifier
  m.attr("Error") = py::handle(errorType);
  m.attr("ModelWarning") = py::handle(warningType);

  m.def("call", &call, py::arg("plugin"), py::arg("inputs"),
        "Calls a plug-in on a tuple of inputs; returns every output it made.");
  m.def("plugins", [] {
    std::vector<std::string> v;
    for (const frame::NamedEntry& e : frame::kEntries) v.push_back(e.name);
    return v;
  });

  m.def(
      "batch_items",
      [](const std::vector<std::string>& inputs, const std::string& dir) {
        std::vector<py::tuple> items;
        for (const batch::Item& i : batch::expand(inputs, dir))
          items.push_back(
              py::make_tuple(py::bytes(i.input), py::bytes(i.output), py::bytes(i.problem), i.declared));
        return items;
      },
      py::arg("inputs"), py::arg("dir"),
      "The sounds of the inputs and their outputs, as corti batch finds them: (input, output, "
      "problem, declared seconds), the names as bytes.");
  m.def(
      "batch_check", [](const py::dict& settings) { optionsOf(settings, "batch: "); }, py::arg("settings"),
      "Refuses settings that corti batch refuses, with their identifier and words (corti.Error).");
  m.def(
      "settings_table",
      [] {
        std::vector<py::tuple> rows;
        for (const job::Setting& s : job::settingTable())
          rows.push_back(py::make_tuple(s.name, s.unit, s.help, s.scope != job::Scope::pairs));
        return rows;
      },
      "The settings every front end takes: (name, unit, help, an option of the command).");
  m.def(
      "cores", [] { return std::max(1, chain::cores()); },
      "The cores this process may run on (its CPU affinity), at least 1: the workers a batch starts.");
  m.def("preset_list", &job::presetList,
        "Every preset with its stages, units and papers, and the numbers corti validate measured, as "
        "corti chain --model list prints them.");
  m.def(
      "plan",
      [](const py::dict& settings, double fs, std::size_t nSamples) {
        const job::Options options = optionsOf(settings, "chain: ");
        const job::Rates rates = checked("chain: ", [&] { return job::rates(options, fs, ""); });
        const job::Options o = asRun(options, runSettings(options, rates, "chain: "));
        py::dict d;
        d["saved"] = names(job::savedOutputs(o));
        d["channels"] = o.settings.nChannels;
        d["rows"] = job::rowsOf(o, rates.model, rates.samples(nSamples)).count;
        return d;
      },
      py::arg("settings"), py::arg("fs"), py::arg("n_samples"),
      "What a whole sound of n_samples at fs keeps: the saved outputs, channels and rows.");
  m.def("run", &runSound, py::arg("sound"), py::arg("fs"), py::arg("settings"),
        py::arg("progress") = py::none(),
        "A whole sound through the chain as corti chain runs a file: the outputs and what they are; "
        "progress(done, total), when given, is told the sound's samples done as it runs.");
  m.def(
      "batch_remove_leftovers",
      [](const std::string& output) {
        py::gil_scoped_release unlocked;
        batch::removeLeftovers(output);
      },
      py::arg("output"), "Removes the temporaries of OUTPUT that a run killed while writing it left.");
  m.def(
      "batch_run",
      [](const std::string& input, const std::string& output, const std::string& problem,
         const py::dict& settings) {
        const job::Options options = optionsOf(settings, "batch: ");
        batch::keepFreedMemory();
        batch::Record record;
        {
          py::gil_scoped_release unlocked;
          record = batch::run(batch::Item{input, output, problem, 0}, options);
        }
        return recordDict(record);
      },
      py::arg("input"), py::arg("output"), py::arg("problem"), py::arg("settings"),
      "One sound as corti batch runs it: skipped when its output reads back complete, else "
      "written under a locked temporary name, synced and renamed when complete; returns its "
      "manifest record.");
  m.def(
      "batch_complete",
      [](const std::string& input, const std::string& output, const std::string& problem,
         const py::dict& settings) -> py::object {
        const job::Options options = optionsOf(settings, "batch: ");
        batch::Record record{input, output, "done", "", -1, -1, "", 0, 0};
        bool complete = false;
        {
          py::gil_scoped_release unlocked;
          complete = batch::complete(batch::Item{input, output, problem, 0}, options, record);
        }
        if (!complete) return py::none();
        return recordDict(record);
      },
      py::arg("input"), py::arg("output"), py::arg("problem"), py::arg("settings"),
      "The done record of a sound whose output is in place and reads back complete, or None.");
  m.def(
      "batch_manifest",
      [](const std::string& dir, const std::vector<py::dict>& records) {
        std::vector<batch::Record> rs;
        for (const py::dict& d : records) rs.push_back(recordOf(d));
        py::gil_scoped_release unlocked;
        batch::writeManifest(dir, rs);
        return batch::manifestFile(dir);
      },
      py::arg("dir"), py::arg("records"), "Writes DIR/manifest.jsonl as corti batch does; returns its name.");

  py::class_<Engine>(m, "Engine")
      .def(py::init([](double fs, const py::dict& settings, const py::object& rms) {
             const job::Options options = optionsOf(settings, "chain: ");
             try {
               return std::make_unique<Engine>(fs, options, rms);
             } catch (const std::invalid_argument& e) {
               PyErr_SetString(errorType, (std::string("chain: ") + e.what()).c_str());
               throw py::error_already_set();
             }
           }),
           py::arg("fs"), py::arg("settings"), py::arg("rms"))
      .def("process", &Engine::process)
      .def("reset", &Engine::reset)
      .def_property_readonly("fs", [](const Engine& e) { return e.engine().fs(); })
      .def_property_readonly("block", [](const Engine& e) { return e.engine().blockSize(); })
      .def_property_readonly("position", [](const Engine& e) { return e.engine().position(); })
      .def_property_readonly("stages", [](const Engine& e) { return names(e.engine().stages()); })
      .def_property_readonly("saved", [](const Engine& e) { return names(e.engine().saved()); })
      .def_property_readonly("stage_seconds",
                             [](const Engine& e) {
                               const std::vector<chain::Stage>& stages = e.engine().stages();
                               const std::vector<double> t = e.engine().stageSeconds();
                               std::vector<py::tuple> v;
                               for (std::size_t j = 0; j < stages.size() && j < t.size(); ++j)
                                 v.push_back(py::make_tuple(chain::name(stages[j]), t[j]));
                               return v;
                             })
      .def_property_readonly("level",
                             [](const Engine& e) {
                               // In pascals the level is the stretch's own.
                               return e.options().calibration.pascal ? e.level().level
                                                                     : e.options().calibration.db;
                             })
      .def_property_readonly("calibration", [](const Engine& e) { return e.level().calibration; })
      .def_property_readonly("settings",
                             [](const Engine& e) { return job::settingsText(e.options(), e.engine().fs()); })
      .def_property_readonly("units",
                             [](const Engine& e) {
                               py::dict units;
                               for (chain::Output output : e.engine().saved())
                                 units[chain::name(output)] = job::units(output, e.options().settings);
                               return units;
                             })
      .def_property_readonly("design", [](const Engine& e) {
        const chain::Design& d = e.engine().design();
        const std::size_t n = static_cast<std::size_t>(d.nChannels);
        return py::make_tuple(complexMatrix(n, 1, d.bRe, d.bIm), complexMatrix(n, 5, d.aRe, d.aIm),
                              column(d.fc));
      });

  m.def("rms", [](const py::handle& sound) {
    const py::array_t<double> x = samples(sound);
    chain::Meter meter;
    meter.add(x.data(), static_cast<std::size_t>(x.size()));
    return meter.rms();
  });
  m.def("level_gain", &chain::levelGain, py::arg("rms"), py::arg("level"));
  m.def("default_high", &chain::defaultHigh, py::arg("fs"));
  m.attr("UNIT_LEVEL") = chain::kUnitLevel;

  m.def("load_sound", [](const std::string& file) {
    io::Sound s;
    std::string failure;
    {
      py::gil_scoped_release unlocked;
      try {
        s = io::readSound(file);
      } catch (const std::runtime_error& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      PyErr_SetString(PyExc_OSError, failure.c_str());
      throw py::error_already_set();
    }
    return sound(s);
  });
  m.def("stimulus", [] { return sound(job::stimulus::builtIn()); });
  // A calibrated stimulus in pascals (job/stimulus.h), its parameters by name, None for a
  // default, through the stimuli's parser.
  m.def(
      "make_stimulus",
      [](const std::string& kind, const py::dict& parameters) {
        job::Given given;
        for (const auto& [name, value] : parameters)
          if (!value.is_none()) given.emplace_back(py::str(name), valueOf(value));
        const job::stimulus::Request request =
            checked("stimulus: ", [&] { return job::stimulus::parse(kind, given); });
        std::vector<double> x;
        {
          py::gil_scoped_release unlocked;
          x = job::stimulus::make(request);
        }
        py::array_t<double> a(static_cast<py::ssize_t>(x.size()));
        std::copy(x.begin(), x.end(), a.mutable_data());
        return a;
      },
      py::arg("kind"), py::arg("parameters"));
  // The analysis of the chain's responses (job/analysis.h): each a dict of numbers, its
  // figure's labels with it, the chain's settings by name as chain() takes them.
  auto analysisOptions = [](const py::dict& settings) { return optionsOf(settings, "analysis: "); };
  auto analysed = [](auto f) {
    try {
      return f();
    } catch (const job::Refusal& refusal) {
      refused(refusal, "analysis: ");
    }
  };
  auto figure = [](const io::Plot& p) {
    py::dict d;
    d["title"] = p.title;
    d["xlabel"] = p.xLabel;
    d["ylabel"] = p.yLabel;
    d["logx"] = p.logX;
    py::list curves;
    for (const io::Series& c : p.curves) curves.append(py::make_tuple(c.label, c.x, c.y));
    d["curves"] = curves;
    return d;
  };
  m.def(
      "analysis_rate_level",
      [=](double frequency, const py::object& given, const py::dict& settings) {
        const job::Options o = analysisOptions(settings);
        const std::vector<double> levels =
            given.is_none() ? job::analysis::defaultLevels() : given.cast<std::vector<double>>();
        const job::analysis::RateLevel r = analysed([&] {
          py::gil_scoped_release unlocked;
          return job::analysis::rateLevel(o, frequency, levels);
        });
        py::dict d;
        d["frequency"] = r.frequency, d["fc"] = r.fc, d["levels"] = r.levels, d["sustained"] = r.sustained;
        d["onset"] = r.onset, d["spontaneous"] = r.spontaneous, d["threshold"] = r.threshold;
        d["dynamic_range"] = r.dynamicRange, d["saturation"] = r.saturation, d["units"] = r.units;
        d["figure"] = figure(job::analysis::plot(r));
        return d;
      },
      py::arg("frequency"), py::arg("levels"), py::arg("settings"));
  m.def(
      "analysis_tuning",
      [=](const py::object& givenFrequencies, const py::object& givenLevels, double criterion,
          const py::dict& settings) {
        const job::Options o = analysisOptions(settings);
        const std::vector<double> frequencies = givenFrequencies.is_none()
                                                    ? job::analysis::defaultFrequencies()
                                                    : givenFrequencies.cast<std::vector<double>>();
        const std::vector<double> levels = givenLevels.is_none() ? job::analysis::defaultLevels(true)
                                                                 : givenLevels.cast<std::vector<double>>();
        const job::analysis::Tuning t = analysed([&] {
          py::gil_scoped_release unlocked;
          return job::analysis::tuningCurves(o, frequencies, levels, criterion);
        });
        py::dict d;
        d["frequencies"] = t.frequencies, d["levels"] = t.levels, d["fc"] = t.fc,
        d["thresholds"] = t.thresholds;
        d["best_frequency"] = t.bestFrequency, d["best_threshold"] = t.bestThreshold,
        d["criterion"] = t.criterion;
        d["units"] = t.units, d["figure"] = figure(job::analysis::plot(t));
        return d;
      },
      py::arg("frequencies"), py::arg("levels"), py::arg("criterion"), py::arg("settings"));
  m.def(
      "analysis_excitation",
      [=](double frequency, double level, const py::dict& settings) {
        const job::Options o = analysisOptions(settings);
        const job::analysis::Excitation e = analysed([&] {
          py::gil_scoped_release unlocked;
          return job::analysis::excitationPattern(o, frequency, level);
        });
        py::dict d;
        d["frequency"] = e.frequency, d["level"] = e.level, d["fc"] = e.fc, d["sustained"] = e.sustained;
        d["spontaneous"] = e.spontaneous, d["units"] = e.units, d["figure"] = figure(job::analysis::plot(e));
        return d;
      },
      py::arg("frequency"), py::arg("level"), py::arg("settings"));
  m.def(
      "analysis_tone",
      [=](double frequency, double level, double binMs, int bins, const py::dict& settings) {
        const job::Options o = analysisOptions(settings);
        const job::analysis::ToneResponse r = analysed([&] {
          py::gil_scoped_release unlocked;
          return job::analysis::toneResponse(o, frequency, level, binMs, bins);
        });
        py::dict d;
        d["frequency"] = r.frequency, d["level"] = r.level, d["fc"] = r.fc, d["bin"] = r.binMs;
        d["time"] = r.time, d["psth"] = r.psth, d["phase"] = r.period.phase, d["period"] = r.period.values;
        d["vector_strength"] = r.period.vectorStrength, d["units"] = r.units;
        d["psth_figure"] = figure(job::analysis::psthPlot(r));
        d["period_figure"] = figure(job::analysis::periodPlot(r));
        return d;
      },
      py::arg("frequency"), py::arg("level"), py::arg("bin"), py::arg("bins"), py::arg("settings"));
  m.def(
      "analysis_psth",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& v, double fs, double binMs) {
        return job::analysis::psth(v.data(), static_cast<std::size_t>(v.size()), fs, binMs);
      },
      py::arg("v"), py::arg("fs"), py::arg("bin"));
  m.def(
      "analysis_period",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& v, double fs, double frequency,
         int bins) {
        const job::analysis::PeriodHistogram h = job::analysis::periodHistogram(
            v.data(), 0, static_cast<std::size_t>(v.size()), fs, frequency, bins);
        return py::make_tuple(h.phase, h.values, h.vectorStrength);
      },
      py::arg("v"), py::arg("fs"), py::arg("frequency"), py::arg("bins"));
  m.attr("ANALYSIS_FREQUENCY") = job::analysis::kFrequency;
  m.attr("ANALYSIS_LEVEL") = job::analysis::kLevel;
  m.attr("ANALYSIS_CRITERION") = job::analysis::kCriterion;
  m.attr("ANALYSIS_BIN") = job::analysis::kBinMs;
  m.attr("ANALYSIS_PERIOD_BINS") = job::analysis::kPeriodBins;
  m.def("stimulus_parameters", [] {
    py::list names;
    for (const job::stimulus::Parameter& p : job::stimulus::parameterTable()) names.append(p.name);
    return names;
  });
}
