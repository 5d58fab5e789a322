// A MAC address held as text, as the peers report it.
#pragma once

#include <string>

namespace ql {

class MACAddress {
public:
    MACAddress() = default;
    explicit MACAddress(std::string text) : text_(std::move(text)) {}
    std::string asString() const { return text_; }

private:
    std::string text_;
};

}  // namespace ql
