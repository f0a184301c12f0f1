// The log settings that scripts/run gives the daemon, read by the log core:
// the run's log directory stays bounded under sustained logging and restarts.
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/log/log_test_util.h"
#include "tevo_log.h"

namespace moruk::tevo {
namespace {

namespace fs = std::filesystem;
using logger::testing::ListFiles;
using logger::testing::ReadFile;
using logger::testing::TempDir;
using logger::testing::WriteFile;

// Runs the settings script; its exit status.
int WriteSettings(const std::string& log_dir, const std::string& settings,
                  const std::string& sizes = "") {
    const std::string command = std::string("bash '") + TEVO_LOG_SETTINGS_SCRIPT + "' '" +
                                log_dir + "' '" + settings + "' " + sizes;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bytes of the log files in `dir` and in its "old" directory.
uintmax_t LogDirBytes(const std::string& dir) {
    uintmax_t total = 0;
    for (const std::string& d : {dir, dir + "/old"}) {
        if (!fs::is_directory(d)) continue;
        for (const auto& e : fs::directory_iterator(d))
            if (e.is_regular_file() && e.path().extension() == ".log") total += e.file_size();
    }
    return total;
}

TEST(RunLogSettings, DefaultsAreSixtyFourMiBFilesAndHalfOfFiveHundredTwelveForTheRun) {
    TempDir dir;
    ASSERT_EQ(WriteSettings(dir / "log", dir / "log.conf"), 0);
    const std::string text = ReadFile(dir / "log.conf");
    EXPECT_NE(text.find("FileDir = \"" + (dir / "log") + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RotationSize = 67108864\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Target = \"" + (dir / "log/old") + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MaxSize = 201326592\n"), std::string::npos) << text;  // 256 - 64 MiB
    for (const char* bad : {"0 100", "100 100", "x 1000", "100 -5"}) {
        EXPECT_EQ(WriteSettings(dir / "log", dir / "bad.conf", bad), 2) << bad;
    }
}

TEST(RunLogSettings, SustainedLoggingStaysWithinTheRunsHalf) {
    TempDir dir;
    ASSERT_EQ(WriteSettings(dir / "log", dir / "log.conf", "1000 8000"), 0);
    Logger::Initialize(dir / "log.conf", log_service_type::kIndexServer);
    const std::string filler(80, 'x');
    for (int i = 0; i < 2000; ++i) TEVO_LOG(index_logger, info, "line " << i << " " << filler);
    logger::testing::ResetLogging();  // the last file is collected too

    EXPECT_LE(LogDirBytes(dir / "log"), 4000u);
    // The newest lines survive, in full files of the set size.
    const auto kept = ListFiles(dir / "log/old");
    ASSERT_GE(kept.size(), 3u);
    EXPECT_NE(ReadFile(dir / ("log/old/" + kept.back())).find("line 1999 "), std::string::npos);
}

TEST(RunLogSettings, EarlierRunsArePrunedOldestFirstToTheOtherHalf) {
    TempDir dir;
    fs::create_directories(dir / "log/old");
    // Six earlier files of 1000 bytes, the first the oldest; two still active when
    // their run was killed.
    const std::string names[] = {"old/indexserver_1_a_0.log", "old/indexserver_1_a_1.log",
                                 "indexserver_1_a_2.log",     "old/indexserver_2_b_0.log",
                                 "old/indexserver_2_b_1.log", "indexserver_2_b_2.log"};
    for (int i = 0; i < 6; ++i) {
        WriteFile(dir / ("log/" + names[i]), std::string(1000, 'a' + i));
        const struct utimbuf when{1'600'000'000 + i * 60, 1'600'000'000 + i * 60};
        ASSERT_EQ(::utime((dir / ("log/" + names[i])).c_str(), &when), 0);
    }
    WriteFile(dir / "log/slotmaster.out", "not a log file");

    ASSERT_EQ(WriteSettings(dir / "log", dir / "log.conf", "1000 8000"), 0);
    EXPECT_EQ(LogDirBytes(dir / "log"), 4000u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fs::exists(dir / ("log/" + names[i])), i >= 2) << names[i];
    EXPECT_TRUE(fs::exists(dir / "log/slotmaster.out"));
}

}  // namespace
}  // namespace moruk::tevo
