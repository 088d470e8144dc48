// The build installs like a Debian tool: programs, manual pages and README in
// their places under any prefix, and the installed programs run.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"
#include "support/sim_process.h"
#include "support/skip.h"

using namespace kv3test;

namespace {

// Found by unqualified calls next to the using-directive above. Including e2e/e2e_support.h here
// would add kv3test::contains with the same signature and make those calls ambiguous.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(Install, IntoATemporaryPrefix) {
    TempDir prefix;
    // cmake --install only copies what is already built, so the build tree must be complete before
    // this test runs. --prefix overrides the configured prefix for this run.
    const auto install = run_process(KV3_CMAKE_COMMAND, {"--install", KV3_BINARY_DIR, "--prefix", prefix.path()}, "", 120);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // R_OK proves that a file is there and readable, not that it can be executed. EXPECT rather
    // than ASSERT lets one run name each missing file.
    for (const char* file : {"bin/kv3loader", "bin/kv3sim", "bin/kv3genfw", "bin/kv3state",
                             "share/man/man1/kv3loader.1.gz", "share/man/man1/kv3sim.1.gz",
                             "share/doc/kv3loader/README.md", "share/bash-completion/completions/kv3loader"})
        EXPECT_EQ(access(prefix.file(file).c_str(), R_OK), 0) << file;

    const auto version = run_process(prefix.file("bin/kv3loader"), {"--version"}, "", 10);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("kv3loader ") + KV3_VERSION + "\n");

    // The install and version checks are done by now, so returning early drops only the manual
    // pages.
    if (access("/usr/bin/man", X_OK) != 0) {
        kv3test::skip_part("man is not installed: the pages are not read back "
                           "(tools/install-deps.sh test installs man-db)");
        return;
    }
    struct Page {
        const char* file;
        const char* name_line;
    };
    for (const Page& page : {Page{"share/man/man1/kv3loader.1.gz", "kv3loader - write firmware"},
                             Page{"share/man/man1/kv3sim.1.gz", "kv3sim - a virtual Kavrel-3"}}) {
        SCOPED_TRACE(page.file);
        // --warnings: any roff mistake in the page shows on standard error.
        const auto man = run_process("/usr/bin/env",
                                     {"MANPAGER=cat", "MANWIDTH=200", "/usr/bin/man", "--warnings", "-l",
                                      prefix.file(page.file)},
                                     "", 60);
        EXPECT_EQ(man.status, 0) << man.err;
        // Warnings need not change man's exit status, so standard error has to be empty as well.
        EXPECT_EQ(man.err, "");
        // MANWIDTH=200 keeps the name line from being wrapped, which would break this substring
        // match.
        EXPECT_TRUE(contains(man.out, page.name_line)) << man.out;
        EXPECT_TRUE(contains(man.out, "EXIT STATUS")) << man.out;
        EXPECT_TRUE(contains(man.out, KV3_VERSION)) << man.out;
    }
}
