/*
 * Parses address text by copying it into a small terminated buffer for inet_pton, once per family,
 * and tells whether an address stands for all of the host's own. Text that does not parse gives
 * nullopt, without a reason.
 */
#include "base/ip_text.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace tarnwick {
namespace {

// inet_pton wants a NUL-terminated string: copy into a bounded buffer and
// refuse anything that holds a NUL of its own or cannot be an address.
bool to_c_text(std::string_view text, std::array<char, 64>& out) noexcept {
    // A size of 64 is refused as well, since the terminator needs the last byte: 63 characters is
    // the longest text taken.
    if (text.empty() || text.size() >= out.size()) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// Addr and Family must agree: inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6 straight
// into bytes_type.
template <class Addr, int Family>
std::optional<Addr> parse_with_inet_pton(std::string_view text) noexcept {
    std::array<char, 64> c{};
    if (!to_c_text(text, c)) return std::nullopt;
    typename Addr::bytes_type b{};
    if (::inet_pton(Family, c.data(), b.data()) != 1) return std::nullopt;
    return Addr(b);
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_ipv4_text(std::string_view text) noexcept {
    return parse_with_inet_pton<boost::asio::ip::address_v4, AF_INET>(text);
}

std::optional<boost::asio::ip::address_v6> parse_ipv6_text(std::string_view text) noexcept {
    return parse_with_inet_pton<boost::asio::ip::address_v6, AF_INET6>(text);
}

std::optional<boost::asio::ip::address> parse_ip_text(std::string_view text) noexcept {
    if (auto v4 = parse_ipv4_text(text)) return boost::asio::ip::address(*v4);
    if (auto v6 = parse_ipv6_text(text)) return boost::asio::ip::address(*v6);
    return std::nullopt;
}

bool binds_every_address(const boost::asio::ip::address& ip) noexcept {
    if (ip.is_unspecified()) return true;
    // to_v6() throws on an IPv4 address, which would end the process in this noexcept function.
    if (!ip.is_v6()) return false;
    const auto v6 = ip.to_v6();
    // The mapped test must come first, because make_address_v4 throws for an address that is not
    // IPv4-mapped.
    return v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_unspecified();
}

}  // namespace tarnwick
