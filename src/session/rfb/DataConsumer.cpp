#include "session/rfb/DataConsumer.h"

#include <algorithm>
#include <cstring>

#include "platform/SocketStream.h"

namespace ql {

int32_t DataConsumer::readSize() const {
    int32_t missing = expectedLength_ - (end_ - used_);
    return missing > kReadAhead ? missing : kReadAhead;
}

bool DataConsumer::makeRoom(int32_t want, bool encrypted) {
    int32_t tail = end_ - used_;
    if (int64_t(tail) + want > kMaxBuffered) {
        // Only reachable while consumption is paused or has failed and the peer keeps
        // sending: stop reading instead of buffering without limit.
        if (state_ != kStateFailed) streamError("The server sent more data than can be buffered");
        return false;
    }
    if (int64_t(end_) + want > kMaxBuffered && used_ > 0) {
        // Keep the buffer bounded when it has never drained completely.
        std::memmove(data_.data(), data_.data() + used_, size_t(tail));
        used_ = 0;
        end_ = tail;
    }
    size_t need = size_t(end_) + size_t(want);
    if (need > data_.size()) data_.resize(need);
    if (encrypted && need > encrypted_.size()) encrypted_.resize(need);
    return true;
}

void DataConsumer::afterRead(int32_t n) {
    end_ += n;
    if (n > 0 && cc_ && cc_->getFirstGrapicUpdateBeingReceived() && expectedLength_ > 0) {
        double pct = double(end_) / double(expectedLength_) * 100.0;
        cc_->setPercentReceived((int)std::min(pct, 100.0));
    }
    consumeData();
    if (used_ == end_) used_ = end_ = 0;
}

int32_t DataConsumer::receiveDataOnStream(SocketStream& stream, StreamDecryptor* decryptor) {
    if (!cc_ || !cc_->connected()) return -1;
    if (!stream.hasBytesAvailable()) {
        consumeData();
        if (used_ == end_) used_ = end_ = 0;
        return 0;
    }
    return receiveWith([&](uint8_t* buf, size_t len) -> long { return (long)stream.read(buf, len); }, decryptor);
}

void DataConsumer::receiveData(const std::vector<uint8_t>& d) {
    if (!cc_ || !cc_->connected() || d.empty()) return;
    receiveBytes(d.data(), d.size());
}

void DataConsumer::receiveBytes(const uint8_t* bytes, size_t len) {
    size_t tail = size_t(end_ - used_);
    if (len > size_t(kMaxBuffered) || tail + len > size_t(kMaxBuffered)) {
        if (state_ != kStateFailed) streamError("The server sent more data than can be buffered");
        return;
    }
    std::vector<uint8_t> nd(tail + len);
    if (tail) std::memcpy(nd.data(), data_.data() + used_, tail);
    if (len) std::memcpy(nd.data() + tail, bytes, len);
    data_.swap(nd);
    used_ = 0;
    end_ = int32_t(tail + len);
    consumeData();
}

void DataConsumer::consumeData() {
    if (end_ - used_ < expectedLength_) return;
    while (cc_ && cc_->connected()) {
        if (state_ == kStateFailed || wait_) break;
        int32_t L = expectedLength_;
        bool used = consumeBytes(data_.data() + used_, L);
        if (!cc_->connected() || state_ == kStateFailed) break;
        if (used) used_ += L;
        if (end_ - used_ < expectedLength_) break;
    }
}

bool DataConsumer::consumeBytes(const uint8_t*, int32_t) { return false; }

void DataConsumer::setExpectedLength(int64_t len) {
    if (len < 0 || len > kMaxExpectedLength) {
        streamError("The server asked for an impossible amount of data");
        return;
    }
    expectedLength_ = int32_t(len);
}

void DataConsumer::streamError(const std::string& text) {
    state_ = kStateFailed;
    expectedLength_ = 0;
    if (!cc_) return;
    cc_->connectionErrorWithTitle("STREAM_ERROR", text);
    cc_->setWasExpectingDisconnection(true);
    if (DataConsumer* root = cc_->consumer()) root->setNeedToWaitForUserInput(true);
}

}  // namespace ql
