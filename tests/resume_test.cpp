/*
 * Checks how a run decides whether it may add to an output root, by way of the .morvane-run record
 * kept there. Most tests make a small data set, run it, then alter the outputs or the record and
 * run again, looking at the lines printed, the error and the files left. run_arguments gives the
 * text that a record line is compared by, so its exact form is tested first. The later tests cover
 * shards, overwriting, damaged records and runs whose output is their input.
 */
#include "rescale/store/run_record.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rescale/error.h"
#include "rescale/resize_options.h"
#include "rescale/run/run.h"
#include "rescale/run_options.h"
#include "tests/test_dirs.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::scratch_dir;
using testing::write_test_dataset;
using testing::write_text;

// What one run left behind: the lines it printed, even those before a failure, and its error. An
// empty `error` means success; `kind` then still holds its initial value and tells nothing.
struct run_result {
  std::vector<std::string> lines;
  std::string error;
  error_kind kind = error_kind::file;
};

// Turns a thrown `error` into a result, so that tests can compare refusals as values. An exception
// of another type passes through and fails the test that made the call.
run_result run(const fs::path& in, const fs::path& out, double factor, bool resume,
               std::optional<shard_spec> shard = std::nullopt, bool overwrite = false,
               bool shrink_on_load = false) {
  run_result result;
  try {
    run_options options;
    options.resize.shrink_on_load = shrink_on_load;
    options.resume = resume;
    options.overwrite = overwrite;
    options.shard = shard;
    options.print_line = [&](const std::string& line) { result.lines.push_back(line); };
    resize_dataset(in, out, factor, options);
  } catch (const error& e) {
    result.error = e.what();
    result.kind = e.kind();
  }
  return result;
}

// Cuts the first word, "version=...", from real arguments, so that the expected texts below hold
// for whatever version is built.
std::string version_text() {
  std::string arguments = run_arguments(1, {});
  return arguments.substr(0, arguments.find(' '));
}

TEST(RunArguments, NameTheVersionAndTheFactorExactly) {
  struct {
    // The factor is written with just the digits needed to read back the same double: 2 has no
    // decimal point, and 1.0 / 3 takes sixteen threes.
    double factor;
    const char* text;
  } cases[] = {{0.5, "scale=0.5"}, {0.1, "scale=0.1"}, {2, "scale=2"},
               {1.0 / 3, "scale=0.3333333333333333"}, {1e-300, "scale=1e-300"}};
  for (const auto& c : cases) {
    EXPECT_EQ(run_arguments(c.factor, {}), version_text() + " " + c.text) << c.text;
  }
  // rfind from position 0 can match only at the start, so 0 means that the text begins with
  // "version=".
  EXPECT_EQ(version_text().rfind("version=", 0), 0u);
  EXPECT_NE(version_text(), "version=unknown");
  // What does not change the outputs is not in it.
  run_options other;
  other.jobs = 8;
  other.resume = true;
  other.shard = shard_spec{1, 4};
  other.skip_failed = [](const fs::path&, const std::exception&) {};
  other.max_pixels = 1000;
  // Equal text is what lets a resume or another shard, perhaps with other jobs, go on in the same
  // root.
  EXPECT_EQ(run_arguments(0.5, other), run_arguments(0.5, {}));
}

TEST(RunArguments, NameEveryRescalingOptionThatIsNotItsDefault) {
  // Without a factor there is no "scale=" word at all; max_side stands in its place.
  run_options longest;
  longest.resize.max_side = 640;
  longest.resize.upscale = false;
  EXPECT_EQ(run_arguments(std::nullopt, longest), version_text() + " max_side=640 upscale=no");
  run_options all;
  all.resize.method = interpolation::area;
  all.resize.round_coordinates = true;
  all.resize.quality = 80;
  all.resize.shrink_on_load = true;
  all.xml_only = true;
  EXPECT_EQ(run_arguments(0.5, all),
            version_text() +
                " scale=0.5 interpolation=area round=yes quality=80 shrink_on_load=yes"
                " xml_only=yes");
  // An option set to its default by hand must read the same as one left alone, or two equal runs
  // would refuse each other's root.
  run_options defaults;
  defaults.resize.method = interpolation::linear;
  defaults.resize.quality = default_jpeg_quality;
  EXPECT_EQ(run_arguments(0.5, defaults), run_arguments(0.5, {}));
}

TEST(ResizeDataset, ResumingDoesOnlyTheSamplesWithoutBothOutputs) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b", "c", "d"});
  ASSERT_EQ(run(dir / "in", dir / "out", 0.5, false).error, "");
  // b loses its image and d its annotation: a sample with one output of the two counts as not
  // done. a keeps both, and its altered text would be lost if it were done again.
  fs::remove(dir / "out" / "JPEGImages" / "b.jpg");
  fs::remove(dir / "out" / "Annotations" / "d.xml");
  write_text(dir / "out" / "Annotations" / "a.xml", "kept");
  run_result resumed = run(dir / "in", dir / "out", 0.5, true);
  ASSERT_EQ(resumed.error, "");
  // The total in "1/2" counts the samples left to do, not the four of the data set.
  ASSERT_EQ(resumed.lines.size(), 2u);
  EXPECT_EQ(resumed.lines[0].substr(0, 4), "1/2 ");
  EXPECT_EQ(resumed.lines[1].substr(0, 4), "2/2 ");
  EXPECT_EQ(read_text(dir / "out" / "Annotations" / "a.xml"), "kept");
  EXPECT_TRUE(fs::exists(dir / "out" / "JPEGImages" / "b.jpg"));
  EXPECT_TRUE(fs::exists(dir / "out" / "Annotations" / "d.xml"));
  // Into a fresh root it does everything.
  EXPECT_EQ(run(dir / "in", dir / "fresh", 0.5, true).lines.size(), 4u);
}

TEST(ResizeDataset, OneSetOfArgumentsPerRoot) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b"});
  fs::path record = dir / "out" / ".morvane-run";
  // A record line is the run's arguments and a newline. The second shard finds its own line
  // already there and adds no other, so the record is still this one line after both.
  std::string half = run_arguments(0.5, {}) + "\n";
  std::string quarter = run_arguments(0.25, {}) + "\n";
  ASSERT_EQ(run(dir / "in", dir / "out", 0.5, false, shard_spec{0, 2}).error, "");
  EXPECT_EQ(read_text(record), half);
  ASSERT_EQ(run(dir / "in", dir / "out", 0.5, false, shard_spec{1, 2}).error, "");
  EXPECT_EQ(read_text(record), half);
  // A shard at another factor would leave outputs of both behind.
  std::string before = read_text(dir / "out" / "Annotations" / "b.xml");
  run_result other = run(dir / "in", dir / "out", 0.25, false, shard_spec{1, 2});
  EXPECT_EQ(other.kind, error_kind::refused);
  EXPECT_EQ(other.error, "cannot write into " + display(dir / "out") + ": " + display(record) +
                             " records a run with other arguments (" + run_arguments(0.5, {}) +
                             ", not " + run_arguments(0.25, {}) +
                             "); --overwrite replaces its outputs");
  EXPECT_EQ(read_text(record), half);
  EXPECT_EQ(read_text(dir / "out" / "Annotations" / "b.xml"), before);
  // Overwriting starts the record afresh, and trusts only what it wrote.
  fs::remove(dir / "in" / "JPEGImages" / "b.jpg");
  // With b's image gone this run fails, but only after the record was replaced and the old b.xml
  // removed. Were the 0.5 output still there, the resume below would take it for one made at 0.25.
  run_result overwritten = run(dir / "in", dir / "out", 0.25, false, std::nullopt, true);
  EXPECT_NE(overwritten.error, "");
  EXPECT_EQ(read_text(record), quarter);
  EXPECT_FALSE(fs::exists(dir / "out" / "Annotations" / "b.xml"));
  // Puts the missing input back, so that the resume can finish b.
  write_test_dataset(dir / "in", {"b"});
  run_result resumed = run(dir / "in", dir / "out", 0.25, true);
  ASSERT_EQ(resumed.error, "");
  EXPECT_TRUE(std::any_of(resumed.lines.begin(), resumed.lines.end(), [](const std::string& l) {
    // At 0.25 the width 40 gives 10, and the height 30 gives 7.5, written as 7.
    return l.find(" b.xml: 40x30 -> 10x7") != std::string::npos;
  }));
  // Another version of the same arguments is the same set.
  write_text(record, "version=0.0.1 scale=0.25\n");
  // The version is left out when arguments are compared, so this run is let in. Its own line
  // differs in the version and is therefore added after the old one, not put in its place.
  ASSERT_EQ(run(dir / "in", dir / "out", 0.25, false).error, "");
  EXPECT_EQ(read_text(record), "version=0.0.1 scale=0.25\n" + quarter);
}

// Exact outputs and those decoded scaled never stand in one root: shards
// and resumed runs of the other mode are refused, and a record from before
// the option, which does not name it, is of exact runs.
TEST(ResizeDataset, ResumingAndShardsNeverMixExactAndScaledDecodes) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b"});
  fs::path record = dir / "out" / ".morvane-run";
  // Names for the last argument of run(), which is shrink_on_load.
  const bool exact = false, scaled = true;
  ASSERT_EQ(run(dir / "in", dir / "out", 0.5, false, shard_spec{0, 2}, false, exact).error, "");
  run_result other = run(dir / "in", dir / "out", 0.5, false, shard_spec{1, 2}, false, scaled);
  EXPECT_EQ(other.kind, error_kind::refused);
  EXPECT_NE(other.error.find("records a run with other arguments"), std::string::npos)
      << other.error;
  // A resume is held to the same rule as a shard, though both ask for the same factor.
  other = run(dir / "in", dir / "out", 0.5, true, std::nullopt, false, scaled);
  EXPECT_EQ(other.kind, error_kind::refused);
  // An older line without "shrink_on_load" must count as exact: the scaled shard is refused on it,
  // and the exact one goes on.
  write_text(record, "version=0.0.1 scale=0.5\n");
  EXPECT_EQ(run(dir / "in", dir / "out", 0.5, false, shard_spec{1, 2}, false, scaled).kind,
            error_kind::refused);
  EXPECT_EQ(run(dir / "in", dir / "out", 0.5, false, shard_spec{1, 2}, false, exact).error, "");
  // And the other way round.
  ASSERT_EQ(run(dir / "in", dir / "two", 0.5, false, shard_spec{0, 2}, false, scaled).error, "");
  EXPECT_EQ(run(dir / "in", dir / "two", 0.5, true, std::nullopt, false, exact).kind,
            error_kind::refused);
  EXPECT_EQ(run(dir / "in", dir / "two", 0.5, false, shard_spec{1, 2}, false, scaled).error, "");
}

TEST(ResizeDataset, AnEmptyRecordVouchesForNothing) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a", "b"});
  ASSERT_EQ(run(dir / "in", dir / "out", 0.5, false).error, "");
  // Opening with trunc and writing nothing leaves the file in place but empty. The outputs were
  // made at 0.5 and the resume asks for 0.25, so taking an empty record as agreement would mix the
  // two.
  std::ofstream(dir / "out" / ".morvane-run", std::ios::trunc);
  run_result resumed = run(dir / "in", dir / "out", 0.25, true);
  EXPECT_EQ(resumed.kind, error_kind::refused);
  EXPECT_TRUE(resumed.lines.empty());
}

// libstdc++ makes no symbolic links on Windows (mingw-w64), and Wine
// reports making one without doing it: links are tested on POSIX only.
#ifndef _WIN32
TEST(ResizeDataset, TheRecordIsNeverWrittenThroughALink) {
  scratch_dir dir;
  write_test_dataset(dir / "in", {"a"});
  // The root has to exist before the run so that the link can stand where the record goes.
  fs::create_directories(dir / "out");
  std::ofstream(dir / "victim") << "victim\n";
  fs::create_symlink(dir / "victim", dir / "out" / ".morvane-run");
  run_result result = run(dir / "in", dir / "out", 0.5, false);
  // The run must fail rather than follow the link; the text of the file it points to shows that
  // nothing was written through it.
  EXPECT_NE(result.error, "");
  EXPECT_EQ(read_text(dir / "victim"), "victim\n");
}
#endif

TEST(ResizeDataset, ResumingRefusesOutputsItCannotVouchFor) {
  std::string half = run_arguments(0.5, {});
  std::string quarter = run_arguments(0.25, {});
  // One line that disagrees is enough to refuse: in "two factors" the first line matches and the
  // second is the one reported. A last line without its newline is reported as cut short, even
  // though it is the start of the right text.
  struct {
    const char* what;
    std::optional<std::string> record;  // none: no record at all
    std::string reason;
  } cases[] = {
      {"another factor", quarter + "\n",
       "OUT/.morvane-run records a run with other arguments (" + quarter + ", not " + half +
           "); rescale into a fresh root, or without resuming"},
      {"two factors", half + "\n" + quarter + "\n",
       "OUT/.morvane-run records a run with other arguments (" + quarter + ", not " + half +
           "); rescale into a fresh root, or without resuming"},
      {"a record cut short", half + "\n" + half.substr(0, 10),
       "OUT/.morvane-run records a run with other arguments (" + half.substr(0, 10) +
           " (cut short), not " + half + "); rescale into a fresh root, or without resuming"},
      {"outputs without a record", std::nullopt,
       "it holds outputs but no OUT/.morvane-run saying what made them; rescale into a fresh "
       "root, or without resuming"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_test_dataset(dir / "in", {"a", "b"});
    fs::path out = dir / "OUT";
    ASSERT_EQ(run(dir / "in", out, 0.5, false).error, "");
    fs::path record = out / ".morvane-run";
    if (c.record) {
      write_text(record, *c.record);
    } else {
      fs::remove(record);
    }
    // Gives the resume something to do, so that the image still missing afterwards shows that it
    // did nothing.
    fs::remove(out / "JPEGImages" / "a.jpg");
    // The message repeats the root as it was given, so the run is made from inside the scratch
    // directory with the short name OUT.
    fs::current_path(dir.path());
    run_result resumed = run(dir / "in", "OUT", 0.5, true);
    EXPECT_EQ(resumed.kind, error_kind::refused) << c.what;
    EXPECT_EQ(resumed.error, testing::native_separators("cannot resume in OUT: " + c.reason))
        << c.what;
    EXPECT_TRUE(resumed.lines.empty()) << c.what;
    EXPECT_FALSE(fs::exists(out / "JPEGImages" / "a.jpg")) << c.what;
    if (c.record) {
      // A refusal must not add to the record either, or the next resume would find its own
      // arguments there.
      EXPECT_EQ(read_text(record), *c.record) << c.what;
    }
    // Steps out before `dir` ends with this pass of the loop; Windows does not remove a directory
    // that is a process's current one.
    fs::current_path(fs::temp_directory_path());
  }
}

TEST(ResizeDataset, ResumingInPlaceIsRefusedBeforeTouchingAnything) {
  scratch_dir dir;
  write_test_dataset(dir / "d", {"a"});
#ifdef _WIN32
  const fs::path same_places[] = {dir / "d", dir / "d" / "."};
#else
  fs::create_directory_symlink(dir / "d", dir / "link");
  // Several spellings of one directory, so comparing the paths as text would not be enough to see
  // that output and input are the same.
  const fs::path same_places[] = {dir / "d", dir / "link", dir / "d" / "."};
#endif
  for (const fs::path& out : same_places) {
    run_result result = run(dir / "d", out, 0.5, true);
    EXPECT_EQ(result.kind, error_kind::refused) << out;
    EXPECT_EQ(result.error, "cannot resume in " + out.string() +
                                ": it is the input; a sample done before would be rescaled again")
        << out;
    // Had the refused run left a record, a later run could read it as the trace of work done here.
    EXPECT_FALSE(fs::exists(dir / "d" / ".morvane-run")) << out;
  }
}

// The record of a run in place names the samples it put in place, and
// its completion: a resume does the rest, or nothing once it completed. A
// record of runs not in place, as this version writes them too, names no
// run in place to finish.
TEST(ResizeDataset, ResumingInPlaceDoesWhatTheRecordedRunLeft) {
  std::string half = run_arguments(0.5, {});
  // Ties the lines of one run in place together: "in place" opens it with its shard ("all" or
  // "0/2") and arguments, "done" names an entry finished, and "completed" closes it, each with the
  // same token.
  std::string token = "0123456789abcdef";
  struct {
    const char* what;
    std::string record;
    std::vector<std::string> done;  // the entries the resume does; none: refused
    // Empty where the resume is let in. This, not an empty `done`, tells a refusal from the
    // completed run, which also has no entries left.
    std::string reason;
  } cases[] = {
      {"a run cut short", half + "\nin place " + token + " all " + half + "\ndone " + token +
                              " a.xml\n",
       {"b.xml", "c.xml"}, ""},
      {"a run that completed",
       "in place " + token + " all " + half + "\ndone " + token + " a.xml\ncompleted " + token +
           "\n",
       {}, ""},
      {"another shard's run", "in place " + token + " 0/2 " + half + "\n", {},
       "it is the input; a sample done before would be rescaled again"},
      {"runs not in place", half + "\n", {},
       "it is the input; a sample done before would be rescaled again"},
      {"a run in place of other arguments",
       "in place " + token + " all " + run_arguments(0.25, {}) + "\n", {},
       "D/.morvane-run records a run in place with other arguments (" +
           run_arguments(0.25, {}) + ", not " + half + "); rescale without resuming"},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    fs::path d = dir / "D";
    // All three samples are written at full size, a too, so only the "done" line can make the
    // resume pass over a.xml.
    write_test_dataset(d, {"a", "b", "c"});
    write_text(d / ".morvane-run", c.record);
    fs::current_path(dir.path());
    run_result resumed = run("D", "D", 0.5, true);
    fs::current_path(fs::temp_directory_path());
    if (!c.reason.empty()) {
      EXPECT_EQ(resumed.kind, error_kind::refused) << c.what;
      EXPECT_EQ(resumed.error, testing::native_separators("cannot resume in D: " + c.reason))
          << c.what;
      EXPECT_EQ(read_text(d / ".morvane-run"), c.record) << c.what;
      continue;
    }
    ASSERT_EQ(resumed.error, "") << c.what;
    std::vector<std::string> names;
    // Skips a counter such as "1/2 " (4 characters) and takes a name such as "b.xml" (5). This
    // holds only while the counts have one digit and the names one letter.
    for (const std::string& line : resumed.lines) names.push_back(line.substr(4, 5));
    // Sorted, so the test does not depend on the order in which the samples were reported.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.done) << c.what;
    // Completed now: another resume does nothing.
    EXPECT_NE(read_text(d / ".morvane-run").find("completed " + token + "\n"), std::string::npos)
        << c.what;
    fs::current_path(dir.path());
    EXPECT_TRUE(run("D", "D", 0.5, true).lines.empty()) << c.what;
    fs::current_path(fs::temp_directory_path());
  }
}

}  // namespace
}  // namespace morvane
