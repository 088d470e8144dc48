// The record of unfinished runs as a file: its text read back, a record that
// says nothing sure ignored, records written owner-only, listed newest first
// and removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/unfinished_run.h"
#include "support/sim_process.h"

using namespace kv3;

namespace {

// Only started and device vary between samples; time is the same text whatever started is. record
// is left unset here, as write_unfinished fills it in with the path of the file it wrote.
UnfinishedRun sample(long long started, const std::string& device) {
    UnfinishedRun r;
    r.started = started;
    r.time = "2027-01-04 20:52:37";
    r.device = device;
    r.firmware = "/abs/fw.s19";
    r.sha256 = std::string(64, 'a');
    r.file_format = "KV3-format-1.00";
    r.unit_format = "KV3-format-1";
    r.backup = "/abs/kv3-backup-20270104-205237.s19";
    // A mask with one bit per page: 0x3C is binary 111100, bits 2 to 5, which the text spells as
    // kept-pages=2,3,4,5.
    r.kept_pages = 0x3C;
    r.kept_ports = true;
    return r;
}

}  // namespace

TEST(UnfinishedRecord, TextReadsBackAndARecordCutShortSaysNothing) {
    const UnfinishedRun r = sample(1799095957, "/dev/ttyUSB0");
    const std::string text = unfinished_text(r);
    EXPECT_EQ(text, "kv3-unfinished-run\nstarted=1799095957\ntime=2027-01-04 20:52:37\ndevice=/dev/ttyUSB0\n"
                    "firmware=/abs/fw.s19\nsha256=" + std::string(64, 'a') +
                        "\nfile-format=KV3-format-1.00\nunit-format=KV3-format-1\n"
                        "backup=/abs/kv3-backup-20270104-205237.s19\nkept-pages=2,3,4,5\nkept-ports=yes\nend\n");
    UnfinishedRun back;
    ASSERT_TRUE(parse_unfinished(text, back));
    EXPECT_EQ(back.started, r.started);
    EXPECT_EQ(back.device, r.device);
    EXPECT_EQ(back.firmware, r.firmware);
    EXPECT_EQ(back.sha256, r.sha256);
    EXPECT_EQ(back.unit_format, r.unit_format);
    EXPECT_EQ(back.backup, r.backup);
    EXPECT_EQ(back.kept_pages, r.kept_pages);
    EXPECT_TRUE(back.kept_ports);

    struct Case {
        const char* name;
        std::string text;
    };
    // The first text loses everything up to its first newline, the second only its last line, and
    // the third has both the mark and the end line but names no device.
    const Case unsure[] = {
        {"no mark", text.substr(text.find('\n') + 1)},
        {"cut before its end line", text.substr(0, text.rfind("end\n"))},
        {"no device", std::string("kv3-unfinished-run\nbackup=/b.s19\nend\n")},
        {"empty", ""},
    };
    for (const Case& c : unsure) {
        UnfinishedRun x;
        EXPECT_FALSE(parse_unfinished(c.text, x)) << c.name;
    }
}

TEST(UnfinishedRecord, WrittenOwnerOnlyListedNewestFirstAndRemoved) {
    // This test program's own state folder (tests/support).
    ASSERT_EQ(unfinished_dir(), kv3test::test_state_home() + "/kv3loader/unfinished");
    // The size checks below count all records in the folder, so one left by an earlier test would
    // break them.
    kv3test::forget_unfinished_runs();
    UnfinishedRun older = sample(1000, "/dev/ttyUSB0"), newer = sample(2000, "/dev/ttyUSB1");
    std::string why;
    ASSERT_TRUE(write_unfinished(older, why)) << why;
    ASSERT_TRUE(write_unfinished(newer, why)) << why;
    EXPECT_NE(older.record, newer.record);
    struct stat st {};
    ASSERT_EQ(stat(older.record.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A stray file and a record cut short are passed over.
    std::ofstream(unfinished_dir() + "/notes.txt") << "kv3-unfinished-run\ndevice=/x\nend\n";
    // Neither file may show up in the list: with either one taken, the size checked below would be
    // 3.
    std::ofstream(unfinished_dir() + "/run-3000-1.txt") << "kv3-unfinished-run\ndevice=/dev/ttyUSB2\n";

    std::vector<UnfinishedRun> runs = read_unfinished();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].device, "/dev/ttyUSB1");
    EXPECT_EQ(runs[1].device, "/dev/ttyUSB0");

    // Rewritten in place (a second backup): the same record, the new text.
    older.backup = "/abs/second.s19";
    // write_unfinished may change the object it is given, so the path is copied first. The copy
    // also serves the last check, which shows that read_unfinished fills in record with the same
    // path.
    const std::string record = older.record;
    ASSERT_TRUE(write_unfinished(older, why)) << why;
    EXPECT_EQ(older.record, record);
    runs = read_unfinished();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].backup, "/abs/second.s19");

    // Closing goes by the record's path and must take away that file alone: the older run is still
    // listed afterwards.
    EXPECT_TRUE(close_unfinished(newer.record));
    EXPECT_NE(access(newer.record.c_str(), F_OK), 0);
    runs = read_unfinished();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].record, record);
    kv3test::forget_unfinished_runs();
}
