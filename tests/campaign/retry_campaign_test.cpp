// A person who retries (retry_steps.h says what each sequence runs and what
// must hold when it ends). Not part of the quick suite: ctest label
// "campaign", one test per shard (RetryCampaign.K) so that the shards run side
// by side under ctest -j. KV3_RETRY_SEED fixes the seed (printed when drawn),
// KV3_RETRY_TRIALS the number of sequences of all shards (default 16),
// KV3_RETRY_TRIAL runs one sequence alone, KV3_RETRY_SHRINK bounds the runs
// spent shrinking a failing one (default 6).
#include <gtest/gtest.h>

#include "campaign/retry_steps.h"

using namespace kv3test;

TEST(RetryCampaign, EverySequenceEndsWholeOrWithAWayBack) { run_retry_campaign(16); }
