// The nameserver lines of /etc/resolv.conf.

#include <fstream>
#include <sstream>
#include <string>

#include "system_servers.hpp"

namespace devlink::p2p::detail::dns {

namespace {

constexpr const char* RESOLV_CONF = "/etc/resolv.conf";
constexpr unsigned short kDnsPort = 53;
// resolv.conf's own limit is three; more lines are ignored there too.
constexpr std::size_t kMaxServers = 3;

}  // namespace

std::vector<SocketAddress> system_servers() {
  std::vector<SocketAddress> out;
  std::ifstream file(RESOLV_CONF);
  std::string line;
  while (out.size() < kMaxServers && std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(address, ec);
    if (!ec) out.emplace_back(ip, kDnsPort);
  }
  return out;
}

}  // namespace devlink::p2p::detail::dns
