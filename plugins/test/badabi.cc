// testbadabi: a plugin built against another contract version. Its NewTEVService must never be
// called: the object it returns would not have the layout the node expects.
#include <cstdint>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const std::uint32_t TEVServiceABIVersion = 0xbad;
extern "C" __attribute__((visibility("default"))) void* NewTEVService() { std::abort(); }
