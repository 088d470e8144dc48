/*
 * Gives the starting values that hold where parse_args changes nothing.
 */
#include "base/settings.h"

namespace kv3 {

int debug = 1;
uint8_t preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
int bootmode = 0;
int interactive = 0;
std::string commport;
std::string s19file;

}  // namespace kv3
