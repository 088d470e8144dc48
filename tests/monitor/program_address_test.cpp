// Records the monitor's three address bytes cannot express are never sent.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "image/srecord.h"
#include "monitor/program.h"
#include "serial/port.h"
#include "support/capture.h"

using namespace kv3;

TEST(ProgramAddresses, RecordBeyondTwentyFourBitsIsSkippedNotTruncated) {
    // An S3 record at 0x01700000 would go out as 0x700000 if its top byte were dropped.
    fileBuf = {"S30901700000AABBCCDD77"};
    count = 1;
    filesize = static_cast<int32_t>(fileBuf[0].size());
    debug = 0;
    total_bytes = 0;
    failed_blocks = 0;
    // No device: any attempt to send would fail and count as a failed block.
    const int saved_fd = commsfd;
    const uint8_t saved_open = port_open;
    commsfd = -1;
    port_open = 0;
    const auto o = kv3test::capture([] { send_s12x(); });
    commsfd = saved_fd;
    port_open = saved_open;
    debug = 1;
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err, "Skipping record 0: address 0x1700000 is beyond the ECU's 24-bit addresses\n");
    EXPECT_EQ(failed_blocks, 0);
    EXPECT_EQ(total_bytes, 0);
    free_s19();
}
