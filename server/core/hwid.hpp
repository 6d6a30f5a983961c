#pragma once
// The station's stable, pseudonymous device identifier. The account hub knows the
// computer by it (sign-in, support, sync), the sync wrap key is bound to it and the
// consent records carry it. The raw machine value never leaves this module.
#include <string>
#include <string_view>

namespace qzv::hwid {

// 32 lower-case hexadecimal digits; computed on the first call (the registry is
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
