#pragma once
// The station's stable, pseudonymous device identifier. The account hub knows the
// computer by it (sign-in, support, sync), the sync wrap key is bound to it and the
// consent records carry it. The raw machine value never leaves this module.
#include <string>
#include <string_view>

namespace qzv::hwid {

// The test seam's name of a device identifier override (32 lower-case hex digits).
inline constexpr const char* TEST_HWID_NAME = "QZV_TEST_HWID";

// 32 lower-case hexadecimal digits (the seam's QZV_TEST_HWID when one is
// installed and well-formed); computed on the first call (the registry is
// read once per process) and answered from the cache afterwards. Never fails and
// never answers an empty text.
std::string machine_id();

namespace detail {
// The identifier of one raw value: the first 32 hex digits of SHA-256 over the
// fixed product prefix and the value.
std::string id_of(std::string_view raw);
// The identifier computed afresh (no cache): from the Windows machine GUID when
// the registry has a non-blank one, else from the adapter address and host name.
std::string compute();
}  // namespace detail

}  // namespace qzv::hwid
