/*
 * Runs resize_dataset on small generated datasets in scratch directories and checks what it
 * leaves: image sizes, annotation text, printed lines, error messages and stray files. Most tests
 * build an input tree, damage it or prepare the output, run, then read the output tree back, using
 * helpers that turn an exception into a string and filter out the run's own bookkeeping files.
 * Samples are taken in directory order, which no test fixes, so expectations are built from a
 * listing of the same directory. A further group stages a commit in a child process that dies part
 * way, then checks what the next run finishes or removes. The remaining tests call the option
 * checks, the journal, the replaced-file check and the memory estimates directly.
 */
#include "rescale/run/run.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "rescale/error.h"
#include "rescale/resize_options.h"
#include "rescale/run/memory_need.h"
#include "rescale/run/pipeline.h"
#include "rescale/run/sample.h"
#include "rescale/store/file.h"
#include "rescale/store/journal.h"
#include "rescale/store/layout.h"
#include "tests/test_dirs.h"
#ifdef _WIN32
#include <sstream>

#include "tests/child_process.h"
#endif

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_dir;
using testing::test_annotation;
using testing::write_test_dataset;
using testing::write_test_jpeg;
using testing::write_text;

// Dots in a directory part do not count, so "v1.2/README" stays whole. "a..xml" is cut at its
// second dot and keeps "a.", while in "..xml" the last dot has only a dot before it, so nothing is
// cut.
TEST(BaseName, SplitsAtTheLastDotUnlessOnlyDotsPrecedeIt) {
  struct {
    const char* name;
    const char* base;
  } cases[] = {
      {"000005.xml", "000005"}, {"a.b.xml", "a.b"}, {"README", "README"},
      {".hidden", ".hidden"},   {"..xml", "..xml"}, {"x.", "x"},
      {"a..xml", "a."},         {"...a.xml", "...a"}, {"000007.XML", "000007"},
      {"train/a.jpg", "train/a"}, {"v1.2/README", "v1.2/README"}, {"d/.hidden", "d/.hidden"},
  };
  // The input name is streamed into the failure message because the loop would otherwise not say
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(base_name(c.name), fs::path(c.base)) << c.name;
  }
}

// The order in which the run will take the samples of `root`.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  // Directory iteration has no specified order and nothing is sorted here. Callers rely on an
  // unchanged directory being listed the same way twice, so take the listing after the input has
  // been arranged.
  for (const auto& entry : fs::directory_iterator(root / "Annotations")) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// What one run printed and how it ended. An empty error means that resize_dataset returned
// normally.
struct run_result {
  std::vector<std::string> lines;
  std::string error;
};

// Sets no skip_failed, so the first failing sample ends the run. Lines printed before the failure
// are kept, which lets a test count the samples done up to that point.
run_result run(const fs::path& in, const fs::path& out, double factor,
               bool overwrite = false) {
  run_result result;
  try {
    run_options options;
    options.overwrite = overwrite;
    // The callback holds a reference to the local result, which outlives the call to
    // resize_dataset below.
    options.print_line = [&](const std::string& line) { result.lines.push_back(line); };
    resize_dataset(in, out, factor, options);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

// A missing or undecodable file gives 0x0 instead of an exception, so a size comparison simply
// fails and the test goes on to its other checks.
cv::Size image_size_of(const fs::path& file) {
  cv::Mat image = cv::imread(file.string());
  return image.empty() ? cv::Size() : image.size();
}

// The names in `dir`, less the lock files that stay once made and the run
// record.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 only matches at the start, so this is a prefix test. A temporary file
    // or journal that begins with .morvane is not exempt and shows up in the result, which makes
    // the callers' exact comparisons fail.
    bool kept = name.rfind(".morvane", 0) == 0 &&
                (entry.path().extension() == ".lock" || name == ".morvane-run");
    if (!kept) names.insert(name);
  }
  return names;
}

// Our temporary files and markers left anywhere in the output tree.
std::vector<std::string> leftovers(const fs::path& out) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    std::string name = entry.path().filename().string();
    bool stays = name == ".morvane-run" || name == ".morvane-run.lock";
    // The prefix includes the hyphen, so the root lock ".morvane.lock" does not match and needs no
    // exception, whereas the run record and its lock do match and are let through by name.
    if (name.rfind(".morvane-", 0) == 0 && !stays) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Uses the same base_name as the test at the top, so "bad.XML", "bad.d" and "bad.txt" all map to
// "bad" when outputs are looked up.
std::string stem_of(const std::string& name) {
  return base_name(name).string();
}

TEST(ResizeDataset, RescalesEverySampleInListingOrder) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b", "c"}, 40, 30);
  // Neither "out" nor "deeper" exists yet, so the run has to create the whole chain of
  // directories.
  run_result result = run(dir / "in", dir / "out" / "deeper", 0.5);
  ASSERT_EQ(result.error, "");
  std::vector<std::string> names = listing(dir / "in");
  ASSERT_EQ(result.lines.size(), 3u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Lines are numbered from 1 by position in the listing: the first sample reads "1/3", followed
    // by its file name and the sizes before and after.
    EXPECT_EQ(result.lines[i],
              std::to_string(i + 1) + "/3 " + names[i] + ": 40x30 -> 20x15");
  }
  fs::path out = dir / "out" / "deeper";
  for (const char* base : {"a", "b", "c"}) {
    EXPECT_EQ(image_size_of(out / "JPEGImages" / (std::string(base) + ".jpg")),
              cv::Size(20, 15));
    // The annotation is compared byte for byte. Halving 40x30 must give exactly the text that
    // test_annotation produces for 20x15, with the XML declaration in front.
    EXPECT_EQ(read_text(out / "Annotations" / (std::string(base) + ".xml")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                  test_annotation(20, 15));
  }
  EXPECT_EQ(entries(out), (std::set<std::string>{"Annotations", "JPEGImages"}));
}

// The limit reaches every sample, whichever worker stages it.
TEST(ResizeDataset, HoldsEverySampleToThePixelLimit) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b", "c"}, 40, 30);
  for (unsigned jobs : {1u, 3u}) {
    run_options options;
    options.jobs = jobs;
    // A 40x30 image has 1200 pixels, so 1199 is one too few and refuses every sample, while 1200
    // below is just enough. The pair pins the limit as inclusive.
    options.max_pixels = 1199;
    std::vector<fs::path> failed;
    // With this callback set, a failure does not end the run, so each of the three samples gets
    // tested against the limit and can be counted.
    options.skip_failed = [&](const fs::path& name, const std::exception&) {
      failed.push_back(name);
    };
    fs::path out = dir / ("out-" + std::to_string(jobs));
    run_counts counts = resize_dataset(dir / "in", out, 0.5, options);
    EXPECT_EQ(counts.done, 0u) << jobs;
    EXPECT_EQ(failed.size(), 3u) << jobs;
    options.max_pixels = 1200;
    // The same output directory is used again without overwrite. That works because the refused
    // samples left no files there that would block the second run.
    counts = resize_dataset(dir / "in", out, 0.5, options);
    EXPECT_EQ(counts.done, 3u) << jobs;
  }
}

TEST(ResizeDataset, EmptyAnnotationDirectoryStillCreatesTheLayout) {
  scratch_dir dir;
  // Only the annotation directory exists. With nothing listed, the missing JPEGImages directory is
  // not an error.
  fs::create_directories(dir / "in" / "Annotations");
  run_result result = run(dir / "in", dir / "out", 0.5);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.lines.empty());
  EXPECT_TRUE(fs::is_directory(dir / "out" / "JPEGImages"));
  EXPECT_TRUE(fs::is_directory(dir / "out" / "Annotations"));
}

TEST(ResizeDataset, ReusesOutputDirectoriesAndLeavesOtherFilesAlone) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a"});
  fs::create_directories(dir / "out" / "JPEGImages");
  fs::create_directories(dir / "out" / "Annotations");
  // Of the three files planted here, only this one has the name of an output of sample "a". The
  // other two must survive both runs, even the one with overwrite.
  write_text(dir / "out" / "Annotations" / "a.xml", "old");
  write_text(dir / "out" / "JPEGImages" / "other.jpg", "other");
  write_text(dir / "out" / "notes.txt", "other");
  // a.xml, which no run made, is not overwritten unless asked.
  EXPECT_EQ(run(dir / "in", dir / "out", 0.5).error,
            "cannot write into " + display(dir / "out") +
                ": it holds samples that no morvane run with these arguments made (" +
                display(dir / "out" / "Annotations" / "a.xml") + "); --overwrite replaces them");
  // The refusal must come before anything is replaced, so the old text is still there after the
  // failed run.
  EXPECT_EQ(read_text(dir / "out" / "Annotations" / "a.xml"), "old");
  ASSERT_EQ(run(dir / "in", dir / "out", 0.5, true).error, "");
  EXPECT_NE(read_text(dir / "out" / "Annotations" / "a.xml"), "old");
  EXPECT_EQ(read_text(dir / "out" / "JPEGImages" / "other.jpg"), "other");
  EXPECT_EQ(read_text(dir / "out" / "notes.txt"), "other");
}

// A sample "<base>.xml" whose outputs are staged in `dir` from the bytes
// `content`, read from the files `read` stands for.
prepared_sample staged_sample(const fs::path& dir, const std::string& base,
                              const std::string& content, const file_identity& read = {}) {
  // Paths are derived as a run would derive them, but the staged files are written straight into
  // `dir` under fixed names. The returned value is filled by position, so its order must follow
  // the members of prepared_sample. The last two both receive `read`.
  sample_paths paths = paths_of(dirs_of(dir / "in", dir / "out"), base, "");
  return {base + ".xml",
          paths,
          {},
          {},
          {},
          {},
          staged_file(dir / (base + ".xml.tmp"), paths.xml_out_file, "annotation",
                      content.data(), content.size()),
          staged_file(dir / (base + ".jpg.tmp"), paths.jpg_out_file, "image", content.data(),
                      content.size()),
          {},
          read,
          read};
}

// Files that a run removes while it goes on free their inode numbers, which
// the system may give to the run's outputs: a file read before such an
// output was written is not it.
TEST(ReplacedFiles, AnInodeFreedAndGivenToAnOutputIsAnotherFile) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b"});
  fs::create_directories(dir / "out" / "Annotations");
  fs::create_directories(dir / "out" / "JPEGImages");
  // Entries are addressed by their index in this list: 0 is a.xml and 1 is b.xml. The message
  // checked at the end gets its names from that.
  name_list names;
  names.push_back("a.xml");
  names.push_back("b.xml");
  replaced_files replaced(names);
  prepared_sample a = staged_sample(dir.path(), "a", "a's output");
  replaced.begin_entry(0);
  replaced.add(a);
  // Read before a's image was written, under the inode that image took.
  file_identity earlier = a.image.identity();
  // The inode stays that of a's image, but the size differs by one byte and the modification time
  // is one second (1000000000 ns) earlier. If the check compared inodes alone, b would be refused
  // wrongly here.
  earlier.size += 1;
  earlier.modified_ns -= 1000000000;
  replaced.begin_entry(1);
  EXPECT_NO_THROW(replaced.check(staged_sample(dir.path(), "b", "b's output", earlier)));
  // The file a wrote itself is still refused.
  try {
    // This time the identity is unchanged, so b would be reading what a has just written and must
    // be refused. Reaching the next line means that no exception came, which counts as a failure.
    replaced.check(staged_sample(dir.path(), "b", "b's output", a.image.identity()));
    ADD_FAILURE() << "b read a's output";
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("entry b.xml would rescale it again: it is a file of "
                                         "entry a.xml, replaced earlier in this run"),
              std::string::npos)
        << e.what();
  }
}

TEST(ResizeDataset, InPlaceRescalesEachSampleOnce) {
  scratch_dir dir;
  write_test_dataset(dir / "d", {"a", "b", "c", "d"}, 40, 30);
  // Input and output are the same tree. A sample processed twice would be halved twice and come
  // out 10 pixels wide instead of 20, so the size check below also proves that each was taken
  // once. Overwrite is not needed for this.
  run_result result = run(dir / "d", dir / "d", 0.5);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.lines.size(), 4u);
  for (const char* base : {"a", "b", "c", "d"}) {
    EXPECT_EQ(image_size_of(dir / "d" / "JPEGImages" / (std::string(base) + ".jpg")),
              cv::Size(20, 15));
  }
  EXPECT_EQ(entries(dir / "d"), (std::set<std::string>{"Annotations", "JPEGImages"}));
}

TEST(ResizeDataset, FactorOneReencodesTheImage) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a"}, 40, 30);
  ASSERT_EQ(run(dir / "in", dir / "out", 1).error, "");
  EXPECT_EQ(image_size_of(dir / "out" / "JPEGImages" / "a.jpg"), cv::Size(40, 30));
  // The size stays 40x30, so only the differing bytes show that the image was encoded again and
  // not copied.
  EXPECT_NE(read_text(dir / "out" / "JPEGImages" / "a.jpg"),
            read_text(dir / "in" / "JPEGImages" / "a.jpg"));
}

TEST(ResizeDataset, MaxSideGivesEachSampleItsOwnFactor) {
  // Run with one worker and with several, because the factor belongs to a sample and must not
  // carry over from the one a worker handled before.
  for (unsigned jobs : {1u, 3u}) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"wide", "wide2"}, 40, 30);
    write_test_dataset(dir / "in", {"tall"}, 30, 60);
    write_test_dataset(dir / "in", {"small"}, 8, 4);
    run_options options;
    options.jobs = jobs;
    // The longer side becomes 20: 40x30 is scaled by 1/2 to 20x15, and 30x60 by 1/3 to 10x20. The
    // 8x4 image would need a factor of 2.5, which upscale = false forbids, so it keeps its size.
    options.resize.max_side = 20;
    options.resize.upscale = false;
    ASSERT_NO_THROW(resize_dataset(dir / "in", dir / "out", std::nullopt, options)) << jobs;
    struct {
      const char* base;
      int width, height;
    } expected[] = {{"wide", 20, 15}, {"wide2", 20, 15}, {"tall", 10, 20}, {"small", 8, 4}};
    for (const auto& e : expected) {
      std::string base = e.base;
      EXPECT_EQ(image_size_of(dir / "out" / "JPEGImages" / (base + ".jpg")),
                cv::Size(e.width, e.height))
          << base << ", jobs " << jobs;
      // The box spans the image, so it is scaled by the same factor.
      EXPECT_EQ(read_text(dir / "out" / "Annotations" / (base + ".xml")),
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                    test_annotation(e.width, e.height))
          << base << ", jobs " << jobs;
    }
  }
}

// The default resize options with `change` made to them.
template <typename change_fn>
resize_options with(change_fn change) {
  // Returns a changed copy, so that a table row can state in one expression the single option that
  // differs from the defaults.
  resize_options resize;
  change(resize);
  return resize;
}

TEST(ResizeDataset, ResizeOptionsAreCheckedBeforeAnythingIsTouched) {
  struct {
    resize_options resize;
    std::optional<double> factor;
    const char* message;
  } cases[] = {
      {with([](resize_options& r) { r.max_side = 640; }), 0.5,
       "the factor must be left out when the longest side is given"},
      {resize_options(), std::nullopt, "give the factor or the longest side"},
      {with([](resize_options& r) { r.max_side = 0; }), std::nullopt,
       "the longest side must be from 1 to 65500"},
      {with([](resize_options& r) { r.max_side = 65501; }), std::nullopt,
       "the longest side must be from 1 to 65500"},
      {with([](resize_options& r) { r.upscale = false; }), 0.5,
       "no upscaling needs the longest side"},
      {with([](resize_options& r) { r.method = static_cast<interpolation>(9); }), 0.5,
       "the interpolation must be linear, area, cubic, lanczos or nearest"},
      {with([](resize_options& r) { r.quality = 0; }), 0.5,
       "the quality must be from 1 to 100"},
      {with([](resize_options& r) { r.quality = 101; }), 0.5,
       "the quality must be from 1 to 100"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"a"});
    run_options options;
    options.resize = c.resize;
    // The rule is checked twice: here on its own, and below through a whole run, which must report
    // the same text as its reason.
    EXPECT_EQ(resize_options_problem(c.resize, c.factor.has_value()), c.message);
    try {
      resize_dataset(dir / "in", dir / "out", c.factor, options);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::refused) << c.message;
      EXPECT_EQ(e.reason(), c.message);
      // The full message is the action and input path followed by the reason, so the reason alone
      // must not repeat the path.
      EXPECT_EQ(e.what(), "cannot rescale " + display(dir / "in") + ": " + c.message);
    }
    // An absent output root shows that the options were refused before the first directory was
    // made.
    EXPECT_FALSE(fs::exists(dir / "out")) << c.message;
  }
  // Both ends of each range are allowed: 65500 and 1 for the longest side, 1 and 100 for the
  // quality. The table above covers the values just outside, apart from a quality below zero or a
  // negative side.
  resize_options bounds;
  bounds.max_side = 65500;
  bounds.upscale = false;
  bounds.quality = 1;
  EXPECT_EQ(resize_options_problem(bounds, false), std::nullopt);
  bounds.max_side = 1;
  bounds.quality = 100;
  EXPECT_EQ(resize_options_problem(bounds, false), std::nullopt);
}

// What a failed file operation worked on: names (a directory created or
// listed) or a file's contents (read).
TEST(ResizeDataset, FileErrorsSayWhetherTheyWereOnNamesOrContents) {
  struct {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // works only on the input root it is given.
    void (*damage)(const fs::path& in);
    const char* out;  // under the scratch directory
    const char* action;
    file_operation operation;
  } cases[] = {
      {"annotations missing", [](const fs::path& in) { fs::remove_all(in / "Annotations"); },
       "out", "list annotations in", file_operation::names},
      {"output root under a file", [](const fs::path& in) { write_text(in / "blocker", ""); },
       "in/blocker/out", "create directory", file_operation::names},
      {"image missing", [](const fs::path& in) { fs::remove(in / "JPEGImages" / "a.jpg"); },
       "out", "read image", file_operation::contents},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"a"});
    // The damage is done after the dataset is written and before the run, so each row starts from
    // a valid sample and breaks one thing.
    c.damage(dir / "in");
    try {
      resize_dataset(dir / "in", dir / c.out, 0.5, run_options());
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const error& e) {
      EXPECT_EQ(e.kind(), error_kind::file) << c.name;
      EXPECT_EQ(e.action(), c.action) << c.name;
      EXPECT_EQ(e.operation(), c.operation) << c.name;
    }
  }
}

TEST(FindOptionProblem, NamesTheOptionAtFaultInTheCallersSpelling) {
  // Filled by position, so the order must follow the members of option_spelling. The values are
  // deliberately unlike the default wording: a message that ignored the caller's spelling would
  // not match. "an integer " ends in a space because it is placed directly before "from 1 to
  // 65500".
  const option_spelling spelling = {"FACTOR", "absent", "-s", "-U", "-i", "-Q", "an integer ",
                                    "-m",     "-S",     "WxH", "-f", "-f ", "", "-a",
                                    "-p",     "R,G,B",  "-v"};
  struct {
    resize_options resize;
    bool has_factor;
    rescale_option option;
    const char* text;
  } cases[] = {
      {with([](resize_options& r) { r.max_side = 640; }), true, rescale_option::resize_scale,
       "FACTOR must be absent when -s is given"},
      {resize_options(), false, rescale_option::resize_scale, "give FACTOR or -s"},
      {with([](resize_options& r) { r.max_side = 0; }), false, rescale_option::max_side,
       "-s must be an integer from 1 to 65500"},
      {with([](resize_options& r) { r.upscale = false; }), true, rescale_option::upscale,
       "-U needs -s"},
      {with([](resize_options& r) { r.method = static_cast<interpolation>(9); }), true,
       rescale_option::interpolation, "-i must be linear, area, cubic, lanczos or nearest"},
      {with([](resize_options& r) { r.quality = 101; }), true, rescale_option::quality,
       "-Q must be an integer from 1 to 100"},
      // The first rule broken decides.
      {with([](resize_options& r) {
         // Two rules are broken at once: no upscaling without a longest side, and a quality of 0.
         // Only the first is reported, which fixes the order of the checks.
         r.upscale = false;
         r.quality = 0;
       }),
       true, rescale_option::upscale, "-U needs -s"},
  };
  for (const auto& c : cases) {
    std::optional<option_problem> problem = find_option_problem(c.resize, c.has_factor, spelling);
    // Has to be an ASSERT, since the optional is dereferenced in the next lines.
    ASSERT_TRUE(problem) << c.text;
    EXPECT_EQ(problem->option, c.option) << c.text;
    EXPECT_EQ(problem->text, c.text);
  }
  // Default options with a factor given break no rule, so no problem is returned.
  EXPECT_EQ(find_option_problem(resize_options(), true, spelling), std::nullopt);
}

TEST(InterpolationNamed, TheFiveNamesExactlySpelt) {
  struct {
    const char* name;
    std::optional<interpolation> method;
  } cases[] = {
      {"linear", interpolation::linear}, {"area", interpolation::area},
      {"cubic", interpolation::cubic},   {"lanczos", interpolation::lanczos},
      {"nearest", interpolation::nearest}, {"Linear", std::nullopt},
      {"bilinear", std::nullopt},        {"lanczos4", std::nullopt},
      {"", std::nullopt},                {"area ", std::nullopt},
  };
  // Names match by exact comparison: a capital letter, a trailing space or a longer form such as
  // "lanczos4" gives no value, not the nearest match.
  for (const auto& c : cases) EXPECT_EQ(interpolation_named(c.name), c.method) << c.name;
}

// What the system says of a path through a plain file: Windows finds no
// such path (but a plain file listed as a directory is "Not a directory"
// there too).
#ifdef _WIN32
#define NOT_A_DIRECTORY "No such file or directory"
#else
// A macro and not a constant, because the tables below join it to neighbouring string literals,
// which only works with a literal.
#define NOT_A_DIRECTORY "Not a directory"
#endif

// Failures that end the run before any sample is done.
TEST(ResizeDataset, FailuresBeforeTheFirstSample) {
  struct {
    const char* what;
    void (*arrange)(const fs::path& in, const fs::path& out);
    // Only the end of the message is compared, since it starts with an action and the scratch
    // directory, which differ from case to case and from run to run.
    const char* error_suffix;
    bool input_fails;  // then nothing of the output is made
  } cases[] = {
      {"a plain file where the output root should be",
       [](const fs::path&, const fs::path& out) { write_text(out, "x"); },
       "/out/.morvane.lock: " NOT_A_DIRECTORY, false},
      {"a plain file where an output sub-directory should be: it counts as "
       "existing, and the first sample cannot be stored",
       [](const fs::path&, const fs::path& out) {
         // The root is a proper directory here and only the sub-directory is blocked. The failure
         // therefore comes later than in the row above, when the first annotation is stored.
         fs::create_directories(out);
         write_text(out / "Annotations", "x");
       },
       "/out/Annotations/a.xml: " NOT_A_DIRECTORY, false},
      {"no input annotation directory",
       [](const fs::path& in, const fs::path&) {
         fs::remove_all(in / "Annotations");
       },
       "/in/Annotations: No such file or directory", true},
      {"input annotation path is a file",
       [](const fs::path& in, const fs::path&) {
         fs::remove_all(in / "Annotations");
         write_text(in / "Annotations", "x");
       },
       "/in/Annotations: Not a directory", true},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"a"});
    c.arrange(dir / "in", dir / "out");
    run_result result = run(dir / "in", dir / "out", 0.5);
    EXPECT_TRUE(result.lines.empty()) << c.what;
    // The table is written with forward slashes, so the suffix is converted before it is compared
    // with a path from the system.
    std::string suffix = testing::native_separators(c.error_suffix);
    // Guards the subtraction in the next line: sizes are unsigned, and an error shorter than the
    // suffix would wrap round and make substr throw.
    ASSERT_GE(result.error.size(), suffix.size()) << c.what;
    EXPECT_EQ(result.error.substr(result.error.size() - suffix.size()), suffix)
        << c.what << ": " << result.error;
    EXPECT_EQ(result.error.rfind("cannot ", 0), 0u) << result.error;
    if (c.input_fails) {
      // When the input cannot be listed, the output root must not have been created either.
      EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
    }
  }
}

// A sample that fails mid-listing: the samples before it are complete, the
// failing one and those after have nothing written, and no temporary file
// stays. The bad sample is "bad"; where in the listing it falls is up to the
// file system, so the check follows the listing.
struct failing_sample {
  // Used by two tests: one where the failure ends the run, and one where the run goes on past it.
  // Both expect the same message, so a row states it once.
  const char* what;
  void (*arrange)(const fs::path& in, const fs::path& out);
  const char* error;  // "{}" stands for the scratch directory
};

// Each row breaks only the sample "bad" in a dataset already written, or blocks one of its targets
// in an output tree that does not exist yet.
const failing_sample failing_samples[] = {
      {"missing image",
       [](const fs::path& in, const fs::path&) {
         fs::remove(in / "JPEGImages" / "bad.jpg");
       },
       "cannot read image {}/in/JPEGImages/bad.jpg: No such file or directory"},
      {"image that is no image",
       [](const fs::path& in, const fs::path&) {
         // The file can be read but not decoded, so the message says "decode" where the row above
         // says "read".
         write_text(in / "JPEGImages" / "bad.jpg", "text");
       },
       "cannot decode image {}/in/JPEGImages/bad.jpg: not an image in a supported format"},
      {"image that is a directory",
       [](const fs::path& in, const fs::path&) {
         fs::remove(in / "JPEGImages" / "bad.jpg");
         fs::create_directory(in / "JPEGImages" / "bad.jpg");
       },
       "cannot read image {}/in/JPEGImages/bad.jpg: not a regular file"},
#ifndef _WIN32  // Windows has no FIFOs, and its names are the same in any case
      {"image that is a FIFO",
       [](const fs::path& in, const fs::path&) {
         // Opening a FIFO to read normally blocks until a writer appears, so the run has to
         // recognise the file type or this test would hang.
         fs::remove(in / "JPEGImages" / "bad.jpg");
         mkfifo((in / "JPEGImages" / "bad.jpg").c_str(), 0600);
       },
       "cannot read image {}/in/JPEGImages/bad.jpg: not a regular file"},
      {"listing entry in upper case finds no annotation",
       [](const fs::path& in, const fs::path&) {
         // The base name of "bad.XML" is "bad", and its annotation is then sought as "bad.xml",
         // which the rename has just taken away. The message names both the entry and the name
         // that was tried.
         fs::rename(in / "Annotations" / "bad.xml", in / "Annotations" / "bad.XML");
       },
       "cannot read annotation {}/in/Annotations/bad.XML: No such file or directory"
       " (read as bad.xml) (not an .xml file: --xml-only leaves such entries out)"},
#endif
      {"listing entry that is a sub-directory",
       [](const fs::path& in, const fs::path&) {
         fs::remove(in / "Annotations" / "bad.xml");
         fs::create_directory(in / "Annotations" / "bad.d");
       },
       "cannot read annotation {}/in/Annotations/bad.d: No such file or directory"
       " (read as bad.xml) (not an .xml file: --xml-only leaves such entries out)"},
      {"listing entry that is a text file without an image",
       [](const fs::path& in, const fs::path&) {
         // Annotation and image are both gone, yet the expected message names the image. This
         // fixes the order in which a sample's files are read: image first, then annotation.
         fs::remove(in / "Annotations" / "bad.xml");
         fs::remove(in / "JPEGImages" / "bad.jpg");
         write_text(in / "Annotations" / "bad.txt", "notes");
       },
       "cannot read image {}/in/JPEGImages/bad.jpg: No such file or directory"
       " (not an .xml file: --xml-only leaves such entries out)"},
      {"malformed annotation",
       [](const fs::path& in, const fs::path&) {
         // The mismatch is found at the end of "</a>", which takes up columns 7 to 10, hence the
         // reported column 11.
         write_text(in / "Annotations" / "bad.xml", "<a><b></a>");
       },
       "cannot parse annotation {}/in/Annotations/bad.xml: Opening and ending tag "
       "mismatch: b line 1 and a (line 1, column 11)"},
      {"coordinate that is not a number",
       [](const fs::path& in, const fs::path&) {
         // Well-formed XML, so parsing succeeds and the failure comes only when the coordinate is
         // rescaled. Objects are numbered from 1 in the message.
         write_text(in / "Annotations" / "bad.xml",
                    "<a><object><bndbox><xmin>x</xmin></bndbox></object></a>");
       },
       "cannot rescale annotation {}/in/Annotations/bad.xml: <xmin> of object 1 "
       "is not a number: \"x\""},
      {"annotation target is a directory",
       [](const fs::path&, const fs::path& out) {
         // The input is sound here and the sample fails only when it is stored. The directory is
         // made before the run, which must accept the existing output tree.
         fs::create_directories(out / "Annotations" / "bad.xml");
       },
       "cannot write annotation {}/out/Annotations/bad.xml: Is a directory"},
      {"image target is a directory",
       [](const fs::path&, const fs::path& out) {
         // The counterpart of the row above, with the image blocked. The tests also require that
         // no bad.xml or temporary file is left, so the annotation must not stay behind without
         // its image.
         fs::create_directories(out / "JPEGImages" / "bad.jpg" / "x");
       },
       "cannot write image {}/out/JPEGImages/bad.jpg: Is a directory"},
};

std::string with_dir(std::string text, const scratch_dir& dir) {
  // Each error in the table must contain "{}" once. Without it find returns npos and replace
  // throws. Separators are converted last so that the inserted path is covered too.
  text.replace(text.find("{}"), 2, dir.path().string());
  return testing::native_separators(text);
}

TEST(ResizeDataset, AFailingSampleEndsTheRunThere) {
  for (const auto& c : failing_samples) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"s1", "s2", "bad", "s3", "s4"}, 40, 30);
    c.arrange(dir / "in", dir / "out");
    // Taken after the arranging step, because some rows rename or replace the entry of "bad", and
    // before the run, which must follow the same order.
    std::vector<std::string> names = listing(dir / "in");
    run_result result = run(dir / "in", dir / "out", 0.5);
    EXPECT_EQ(result.error, with_dir(c.error, dir)) << c.what;

    fs::path out = dir / "out";
    // Splits the listing in two: until "bad" is met, samples must be complete; after it, they must
    // have left nothing.
    bool failed_yet = false;
    std::size_t done = 0;
    for (const std::string& name : names) {
      std::string base = stem_of(name);
      fs::path jpg = out / "JPEGImages" / (base + ".jpg");
      fs::path xml = out / "Annotations" / (base + ".xml");
      if (base == "bad") {
        failed_yet = true;
        // Tests for a regular file and not for existence, since two rows have put a directory at
        // one of these paths.
        EXPECT_FALSE(fs::is_regular_file(xml)) << c.what;
        EXPECT_FALSE(fs::is_regular_file(jpg)) << c.what;
      } else if (!failed_yet) {
        ++done;
        EXPECT_EQ(image_size_of(jpg), cv::Size(20, 15)) << c.what << " " << name;
        EXPECT_TRUE(fs::is_regular_file(xml)) << c.what << " " << name;
      } else {
        EXPECT_FALSE(fs::exists(jpg)) << c.what << " " << name;
        EXPECT_FALSE(fs::exists(xml)) << c.what << " " << name;
      }
    }
    // A line is printed only for a finished sample, so the count must equal the samples listed
    // before "bad". That is 0 if "bad" comes first and 4 if it comes last.
    EXPECT_EQ(result.lines.size(), done) << c.what;
    EXPECT_EQ(entries(out), (std::set<std::string>{"Annotations", "JPEGImages"})) << c.what;
    // The comparison above sees only the output root. This one searches the sub-directories as
    // well, where a staged file of the failed sample could remain.
    EXPECT_EQ(leftovers(out), std::vector<std::string>{}) << c.what;
  }
}

// Told to go on, the run skips just the failing sample, whatever it is.
TEST(ResizeDataset, KeepingGoingSkipsJustTheFailingSample) {
  for (const auto& c : failing_samples) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"s1", "s2", "bad", "s3", "s4"}, 40, 30);
    c.arrange(dir / "in", dir / "out");
    std::vector<std::string> lines, failures;
    run_options options;
    options.print_line = [&](const std::string& line) { lines.push_back(line); };
    options.skip_failed = [&](const fs::path&, const std::exception& e) {
      failures.push_back(e.what());
    };
    run_counts counts = resize_dataset(dir / "in", dir / "out", 0.5, options);
    // Exactly one failure, with the same text that ends the run in the test above. The four other
    // samples must not be affected, so 4 done and 1 failed add up to the 5 listed.
    EXPECT_EQ(failures, std::vector<std::string>{with_dir(c.error, dir)}) << c.what;
    EXPECT_EQ(counts.done, 4u) << c.what;
    EXPECT_EQ(counts.failed, 1u) << c.what;
    EXPECT_EQ(lines.size(), 4u) << c.what;
    for (const char* base : {"s1", "s2", "s3", "s4"}) {
      fs::path jpg = dir / "out" / "JPEGImages" / (std::string(base) + ".jpg");
      EXPECT_EQ(image_size_of(jpg), cv::Size(20, 15)) << c.what << " " << base;
    }
    EXPECT_FALSE(fs::is_regular_file(dir / "out" / "JPEGImages" / "bad.jpg")) << c.what;
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{}) << c.what;
  }
}

TEST(ResizeDataset, TellsProgressOnceEachSampleIsSettled) {
  for (unsigned jobs : {1u, 4u}) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"s1", "s2", "bad", "s3", "s4"}, 40, 30);
    write_text(dir / "in" / "JPEGImages" / "bad.jpg", "text");
    // Replacing the image's content leaves the annotation directory alone, so this listing holds
    // for the run.
    std::vector<std::string> names = listing(dir / "in");
    // What each sink was told, in order: a line or a skip, then progress.
    std::vector<std::string> told, expected;
    run_options options;
    options.jobs = jobs;
    // The three callbacks append to one list, so the order between them is tested and not just the
    // order within each. With 4 jobs samples may be ready in another order, but they must still be
    // reported in listing order.
    options.print_line = [&](const std::string& line) {
      told.push_back("line " + line.substr(0, line.find(':')));
    };
    options.skip_failed = [&](const fs::path& name, const std::exception&) {
      told.push_back("skip " + name.string());
    };
    options.progress = [&](const run_progress& at, const fs::path& name) {
      told.push_back("progress " + std::to_string(at.settled) + " " + std::to_string(at.failed) +
                     " " + std::to_string(at.total) + " " + name.string());
    };
    resize_dataset(dir / "in", dir / "out", 0.5, options);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string number = std::to_string(i + 1);
      if (names[i] == "bad.xml") {
        ++failed;
        expected.push_back("skip " + names[i]);
      } else {
        expected.push_back("line " + number + "/5 " + names[i]);
      }
      // A skipped sample counts as settled and keeps its number. If "bad" is third, the list has
      // "skip bad.xml", then "progress 3 1 5 bad.xml", and the next sample's line starts with 4/5.
      expected.push_back("progress " + number + " " + std::to_string(failed) + " 5 " + names[i]);
    }
    EXPECT_EQ(told, expected) << jobs << " jobs";
  }
}

// A run that dies in the middle of a commit, in a child process of its own:
// it stages sample "a" into `out` ("new" for both files), puts `renamed` of
// its two files in place, records what `entry` makes of the commit where
// given, leaves a temporary file of another sample, and dies.
using entry_change = journal_entry (*)(const journal_entry& recorded);

// The dying child's work, up to its death: the sample staged in the run's
// staging folder where `apart`, else beside its targets, as runs before
// staging folders did.
void commit_until_death(const fs::path& out, int renamed, entry_change entry, bool apart) {
  dataset_dirs dirs = dirs_of(out, out);
  // Never closed: the process dies.
  commit_journal* journal = new commit_journal(out, apart ? 1 : 0);
  // Names come from the journal itself, so the files carry the marks by which a later run can tell
  // that they belong to this journal.
  staging_slot slot = journal->next_staging();
  staging_place place;
  // Without a folder the place stays at its default, and paths_of puts the temporary files beside
  // their targets.
  if (apart) place.dir = journal->staging_folder() / slot.folder;
  sample_paths paths = paths_of(dirs, "a", slot.name, {}, place);
  write_text(paths.xml_temp_file, "new");
  write_text(paths.jpg_temp_file, "new");
  // The identity is taken while the file still has its temporary name, and so must follow the
  // writes above. A rename keeps it, which lets the next run tell whether the annotation in place
  // is the one staged here.
  journal_entry recorded{slot.name, "a", *identity_of(paths.xml_temp_file), {}, slot.folder};
  // Recorded before the first rename: a death between the renames then leaves an entry from which
  // the commit can be finished. A null change records nothing.
  if (entry) journal->record(entry(recorded));
  // The annotation goes first and the image second. An annotation in place that matches the entry
  // therefore shows that the commit had begun and the image is still due.
  if (renamed >= 1) fs::rename(paths.xml_temp_file, paths.xml_out_file);
  if (renamed >= 2) fs::rename(paths.jpg_temp_file, paths.jpg_out_file);
  // A second staged file that no entry mentions. The next run cannot finish it and has to remove
  // it.
  write_text(paths_of(dirs, "b", journal->next_staging_name(), {}, place).xml_temp_file,
             "leftover");
}

#ifdef _WIN32
// commit_until_death in a child process started for "RENAMED ENTRY OUT",
// ENTRY the offset of the entry's change in this program (0: none).
void commit_until_death_in_child(const std::string& argument) {
  std::istringstream fields(argument);
  int renamed = 0;
  std::uintptr_t entry = 0;
  bool apart = false;
  // The path comes last and is read with getline, so that spaces in it survive. The flag before it
  // says whether the sample is staged apart.
  fields >> renamed >> entry >> apart;
  std::string out;
  std::getline(fields >> std::ws, out);
  commit_until_death(fs::u8path(out), renamed,
                     entry ? reinterpret_cast<entry_change>(testing::function_at(entry))
                           : nullptr,
                     apart);
}

void die_in_a_commit(const fs::path& out, int renamed, entry_change entry, bool apart) {
  // A function pointer means nothing in another process, which may load the program at a different
  // address. The offset within the program does, and 0 is kept for "no change".
  std::uintptr_t offset = entry ? testing::offset_of(reinterpret_cast<const void*>(entry)) : 0;
  ASSERT_EQ(testing::run_in_child(commit_until_death_in_child,
                                  std::to_string(renamed) + " " + std::to_string(offset) + " " +
                                      (apart ? "1 " : "0 ") + out.u8string()),
            0);
}
#else
void die_in_a_commit(const fs::path& out, int renamed, entry_change entry, bool apart) {
  // The child inherits the parent's memory, so the function pointer and paths can be used directly
  // and need no encoding as text.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    commit_until_death(out, renamed, entry, apart);
    // Ends the process without running destructors or exit handlers, so the journal is left as a
    // killed run would leave it and the child does not go on to run further tests.
    _exit(0);
  }
  int status = 0;
  // Waiting makes sure the child is gone before the next run starts. A status other than a plain
  // exit with 0 means the scene was not set up, so the test stops there.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

// Leaves the entry as it is. It differs from a null change, with which no entry is written at all.
journal_entry as_recorded(const journal_entry& recorded) { return recorded; }

// What a run killed in the middle of a commit leaves in the output root is
// finished by the next run there, before it lists anything, only as far as
// it is still as the dead run left it; then whatever else that process
// left is removed.
TEST(ResizeDataset, FinishesWhatARunThatDiedLeft) {
  // Each row gives how far the commit got, what was recorded, what happened to the annotation
  // afterwards, and the contents expected after the next run. "old" is what stood there before and
  // "new" is what the dead run staged.
  struct {
    const char* what;
    int renamed;
    journal_entry (*entry)(const journal_entry&);
    const char* annotation_since;  // written over the annotation after the death
    const char* annotation_after;
    const char* image_after;
  } cases[] = {
      {"died before either rename", 0, as_recorded, nullptr, "old", "old"},
      {"died between the renames", 1, as_recorded, nullptr, "new", "new"},
      {"died after both renames", 2, as_recorded, nullptr, "new", "new"},
      {"died with nothing under way", 0, nullptr, nullptr, "old", "old"},
      {"died between the renames, the annotation restored since", 1, as_recorded,
       "restored", "restored", "old"},
#ifndef _WIN32  // no symbolic links there (see resume_test.cpp)
      {"died between the renames, the annotation replaced by a link since", 1, as_recorded,
       "link", "old", "old"},
#endif
      {"an entry naming a path elsewhere", 1,
       [](const journal_entry& e) {
         // The entry points outside the dataset and must not be followed. The annotation was
         // already renamed, so it stays "new", but the image is not finished and stays "old". The
         // rows below vary which part of the entry is wrong.
         return journal_entry{e.staged_as, "../a", e.annotation, {}, e.staged_in};
       },
       nullptr, "new", "old"},
      {"an entry naming a path elsewhere through a folder", 1,
       [](const journal_entry& e) {
         return journal_entry{e.staged_as, "sub/../../a", e.annotation, {}, e.staged_in};
       },
       nullptr, "new", "old"},
      {"an entry naming a staging folder elsewhere", 1,
       [](const journal_entry& e) {
         return journal_entry{e.staged_as, "a", e.annotation, {}, "../JPEGImages"};
       },
       nullptr, "new", "old"},
      {"an entry naming another run's files", 1,
       [](const journal_entry& e) {
         return journal_entry{".morvane-fedcba9876543210-1-9", "a", e.annotation, {},
                              e.staged_in};
       },
       nullptr, "new", "old"},
  };
  for (bool apart : {false, true}) {
    for (const auto& c : cases) {
      std::string what = std::string(c.what) + (apart ? ", staged apart" : ", staged beside");
      scratch_dir dir;
      // The input has no samples, so the run rescales nothing. Every change in the output then
      // comes from its dealing with the dead run.
      fs::create_directories(dir / "in" / "Annotations");
      fs::path out = dir / "out";
      fs::create_directories(out / "Annotations");
      fs::create_directories(out / "JPEGImages");
      write_text(out / "Annotations" / "a.xml", "old");
      write_text(out / "JPEGImages" / "a.jpg", "old");
      die_in_a_commit(out, c.renamed, c.entry, apart);
      // "link" is not text to write but a request to replace the annotation by a symbolic link to
      // a file holding "old". Reading through the link gives "old", and the image must not be
      // completed, because the annotation is no longer the file recorded.
      if (c.annotation_since && std::string(c.annotation_since) == "link") {
        write_text(out / "Annotations" / "old.xml", "old");
        fs::remove(out / "Annotations" / "a.xml");
        fs::create_symlink("old.xml", out / "Annotations" / "a.xml");
      } else if (c.annotation_since) {
        write_text(out / "Annotations" / "a.xml", c.annotation_since);
      }

      EXPECT_EQ(run(dir / "in", out, 0.5).error, "") << what;
      EXPECT_EQ(read_text(out / "Annotations" / "a.xml"), c.annotation_after) << what;
      EXPECT_EQ(read_text(out / "JPEGImages" / "a.jpg"), c.image_after) << what;
      // Holds for rows whose entry was refused too: the dead process's journal and temporary files
      // are removed even when its commit is not finished.
      EXPECT_EQ(leftovers(out), std::vector<std::string>{}) << what;
    }
  }
}

// Only a journal named as runs name them, and a regular file, is acted on:
// one named ".morvane-<token>.journal" would otherwise claim the temporary
// files of every run of that process.
TEST(ResizeDataset, IgnoresWhatOnlyLooksLikeAJournal) {
  scratch_dir dir;
  fs::create_directories(dir / "in" / "Annotations");
  fs::path out = dir / "out";
  fs::create_directories(out / "JPEGImages");
  // The journal names each miss the expected form in one way: no number after the token, no token,
  // capital letters in the token, or a letter where the number belongs. The last is a temporary
  // file whose only matching journal is the directory made below.
  std::vector<fs::path> kept = {
      out / ".morvane-0123456789abcdef.journal", out / ".morvane-.journal",
      out / ".morvane-0123456789ABCDEF-1.journal", out / ".morvane-0123456789abcdef-x.journal",
      out / ".morvane-0123456789abcdef-3-1.xml.tmp"};
  for (const fs::path& file : kept) write_text(file, std::string(4, '\0'));
  // The name is well formed but it is a directory, so it must neither be read nor removed, nor
  // give the run a claim on the temporary file with the same token and number.
  fs::create_directory(out / ".morvane-0123456789abcdef-3.journal");
  EXPECT_EQ(run(dir / "in", out, 0.5).error, "");
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_directory(out / ".morvane-0123456789abcdef-3.journal"));
}

TEST(ResizeDataset, LeavesTheJournalOfARunStillGoingAlone) {
  scratch_dir dir;
  fs::create_directories(dir / "in" / "Annotations");
  fs::create_directories(dir / "out" / "JPEGImages");
  // Stays open until the end of the test, so its owner counts as alive while the run below works
  // in the same output root.
  commit_journal live(dir / "out");
  std::string staged_as = live.next_staging_name();
  write_text(dir / "out" / (staged_as + ".xml.tmp"), "being written");
  // A complete entry for "a", so that only the journal being in use keeps the run from acting on
  // it. Following it could put a.xml in place, and cleaning up would delete the temporary file.
  live.record({staged_as, "a", *identity_of(dir / "out" / (staged_as + ".xml.tmp")), {}, {}});
  EXPECT_EQ(run(dir / "in", dir / "out", 0.5).error, "");
  EXPECT_EQ(read_text(dir / "out" / (staged_as + ".xml.tmp")), "being written");
  EXPECT_FALSE(fs::exists(dir / "out" / "Annotations" / "a.xml"));
}

TEST(ResizeDataset, AFailingProgressLineEndsTheRunAfterTheSampleIsWritten) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b"});
  int calls = 0;
  run_options options;
  options.print_line = [&](const std::string&) {
    ++calls;
    // Stands for a sink that has stopped accepting output. The exception must leave resize_dataset
    // with its type intact, and no second line may be tried, hence the single call counted below.
    throw std::runtime_error("closed");
  };
  EXPECT_THROW(resize_dataset(dir / "in", dir / "out", 0.5, options), std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The sample whose line failed is the first in the listing. Both its files must be in place,
  // which shows that a line is printed only after the sample is stored.
  std::string first = stem_of(listing(dir / "in").front());
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "JPEGImages" / (first + ".jpg")));
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "Annotations" / (first + ".xml")));
}

// The workers of a run keep at most half its budget between samples, all
// buffers of all workers together, and never more than most_kept_bytes a
// buffer.
TEST(SamplePipeline, WorkersKeepAtMostHalfTheBudgetBetweenSamples) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  // In the first row the limit for a single buffer decides; in the others it is the share of the
  // budget. With 64 jobs and 64 << 20 bytes, half is 32 MiB, which leaves 512 KiB for each worker,
  // divided again among its buffers.
  struct {
    unsigned jobs;
    std::uint64_t budget;
    std::size_t per_buffer;
  } cases[] = {
      {1, gib, most_kept_bytes}, {15, gib, gib / 2 / 15 / image_buffers::count},
      {2, gib, gib / 2 / 2 / image_buffers::count}, {64, 64 << 20, (64 << 20) / 2 / 64 / image_buffers::count},
  };
  for (const auto& c : cases) {
    std::size_t per_buffer = most_kept_per_buffer(c.jobs, c.budget);
    EXPECT_EQ(per_buffer, c.per_buffer) << c.jobs << " jobs";
    // Multiplies the share back out. The divisions round down, so the sum over all buffers and
    // workers can fall short of half the budget but not exceed it. The cast keeps the product in
    // 64 bits.
    EXPECT_LE(std::uint64_t{per_buffer} * image_buffers::count * c.jobs, c.budget / 2)
        << c.jobs << " jobs";
  }
}

// A TIFF decodes through libtiff's RGBA raster beside the image: seven
// bytes a pixel, where a PNG of the same size takes three.
TEST(SampleMemoryNeed, CountsTheRasterATiffDecodesThrough) {
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                    'I', 'H', 'D', 'R', 0, 0, 0x03, 0xe8, 0, 0, 0x03, 0xe8};
  std::vector<unsigned char> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,
                                     0, 1, 4, 0, 1, 0, 0, 0, 0xe8, 0x03, 0, 0,
                                     1, 1, 4, 0, 1, 0, 0, 0, 0xe8, 0x03, 0, 0};
  constexpr double pixels = 1000 * 1000;
  // Only the start of an image is passed, so the need is worked out from its header without
  // decoding. The 100 is handed over separately and enters the sum as it stands, whatever the
  // length of the vector.
  std::uint64_t png_need = sample_memory_need(png, 100, 0, 0, 0.5, {});
  std::uint64_t tiff_need = sample_memory_need(tiff, 100, 0, 0, 0.5, {});
  // At factor 0.5 the output has a quarter of the pixels, at three bytes each: 100 + 3000000 +
  // 750000 = 3750100. For the TIFF only the decoding part grows, to 7000000, which gives 7750100.
  EXPECT_EQ(png_need, static_cast<std::uint64_t>(100 + 3 * pixels + 3 * pixels / 4));
  EXPECT_EQ(tiff_need, static_cast<std::uint64_t>(100 + 7 * pixels + 3 * pixels / 4));
}

}  // namespace
}  // namespace morvane
