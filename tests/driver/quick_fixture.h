// Shared by the quick-reflash tests, on the wire and against the virtual ECU:
// a quick reflash over framed firmware, and an image with no data yet.
#pragma once
#include "support/snapshot_done.h"
#include "base/settings.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "monitor/erase.h"
#include "monitor/program.h"
#include "support/loader_fixture.h"

namespace kv3test {

class QuickFixture : public LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        kv3::preserve = kv3::PRESERVE_QUICK;
        kv3::ns = 1;
        kv3::total_bytes = 0;
        kv3::erase_1k_supported = 0;
        kv3::pflash.fill(0xFF);
        kv3::pf_64k.fill(0);
        kv3::pf_1k.fill(0);
        kv3test::snapshot_and_backup_done();
    }
    void TearDown() override { kv3test::snapshot_forgotten(); }
};

}  // namespace kv3test
