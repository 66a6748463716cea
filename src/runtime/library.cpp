// The runtime library's identity: its version, for callers that check they
// were built against the library they load.

namespace vek::rt {

extern "C" char const* vek_runtime_version() { return "1.3.4"; }

}  // namespace vek::rt
