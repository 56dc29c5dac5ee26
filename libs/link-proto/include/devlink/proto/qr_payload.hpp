#pragma once
// The pairing payload: what the host's pair-code command prints and a phone
// reads from a QR code. An untagged JSON object.

#include <cstdint>
#include <string>

namespace devlink::proto {

struct QrPayload {
  std::uint32_t v = 1;   // payload format version
  std::string node;      // host endpoint identifier, 64 lowercase hex digits
  std::string endpoint;  // the host's gateway identifier (its --id)
  std::string token;     // pairing token, put into every request
  friend bool operator==(const QrPayload&, const QrPayload&) = default;
};

}  // namespace devlink::proto
