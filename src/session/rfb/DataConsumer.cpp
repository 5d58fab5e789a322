#include "session/rfb/DataConsumer.h"

#include <algorithm>
#include <cstring>

#include "platform/SocketStream.h"

namespace ql {

int32_t DataConsumer::readSize() const {
    int32_t have = end_ - used_;
    int32_t missing = expectedLength_ - have;
    if (missing <= kReadAhead) return kReadAhead;
    // A larger part is asked for in reads that double with what has arrived of it: a
    // length that a server declares but never sends costs no memory.
    return std::min(missing, std::max(kReadAhead, have));
}

bool DataConsumer::makeRoom(int32_t want, bool encrypted) {
    int32_t tail = end_ - used_;
    if (int64_t(tail) + want > kMaxBuffered) {
        // Only reachable while consumption is paused or has failed and the peer keeps
        // sending: stop reading instead of buffering without limit.
        if (state_ != kStateFailed) streamError("The server sent more data than can be buffered");
        return false;
    }
    // Move the unread tail to the front once it is no larger than what was consumed before
    // it (the move then costs less than the consuming did), or when the read would not fit
    // behind it: the buffer stays near the largest part plus one read.
    if (used_ > 0 && (tail <= used_ || int64_t(end_) + want > capacity_)) {
        std::memmove(data_.get(), data_.get() + used_, size_t(tail));
        used_ = 0;
        end_ = tail;
    }
    int32_t need = end_ + want;
    recentNeed_ = std::max(recentNeed_, need);
    int32_t cap = capacity_;
    if (need > cap) {
        cap = int32_t(std::min<int64_t>(kMaxBuffered, std::max<int64_t>(need, int64_t(cap) * 2)));
    } else if (--turnsUntilTrim_ <= 0) {
        // A rare large part (a big JPEG, a whole-screen raw rectangle) leaves a large buffer
        // behind; give it back once the recent parts need far less.
        turnsUntilTrim_ = kTurnsPerTrim;
        int32_t keep = std::max({recentNeed_, 2 * kReadAhead, need});
        if (cap > 4 * int64_t(keep)) cap = keep;
        recentNeed_ = 0;
    }
    if (cap != capacity_) {
        // Only the unread bytes move (uninitialised memory for the rest).
        std::unique_ptr<uint8_t[]> fresh(new uint8_t[size_t(cap)]);
        if (tail > 0) std::memcpy(fresh.get(), data_.get() + used_, size_t(tail));
        data_ = std::move(fresh);
        capacity_ = cap;
        used_ = 0;
        end_ = tail;
    }
    if (encrypted && want > encryptedCapacity_) {
        encrypted_.reset(new uint8_t[size_t(want)]);
        encryptedCapacity_ = want;
    }
    return true;
}

void DataConsumer::drained() {
    if (used_ == end_) used_ = end_ = 0;
}

void DataConsumer::afterRead(int32_t n) {
    end_ += n;
    if (n > 0) received_ += uint64_t(n);
    if (n > 0 && cc_ && cc_->getFirstGrapicUpdateBeingReceived() && expectedLength_ > 0) {
        double pct = double(end_) / double(expectedLength_) * 100.0;
        cc_->setPercentReceived((int)std::min(pct, 100.0));
    }
    consumeData();
    drained();
    if (n > 0 && cc_) cc_->receivedFromServer();
}

int32_t DataConsumer::receiveDataOnStream(SocketStream& stream, StreamDecryptor* decryptor) {
    if (!cc_ || !cc_->connected()) return -1;
    if (!stream.hasBytesAvailable()) {
        consumeData();
        drained();
        return 0;
    }
    return receiveWith([&](uint8_t* buf, size_t len) -> long { return (long)stream.read(buf, len); }, decryptor);
}

void DataConsumer::receiveData(const std::vector<uint8_t>& d) {
    if (!cc_ || !cc_->connected() || d.empty()) return;
    receiveBytes(d.data(), d.size());
}

void DataConsumer::receiveBytes(const uint8_t* bytes, size_t len) {
    if (len > size_t(kMaxBuffered)) {
        if (state_ != kStateFailed) streamError("The server sent more data than can be buffered");
        return;
    }
    if (!makeRoom(int32_t(len), false)) return;
    if (len) std::memcpy(data_.get() + end_, bytes, len);
    end_ += int32_t(len);
    received_ += len;
    consumeData();
    drained();
    if (len && cc_) cc_->receivedFromServer();
}

void DataConsumer::consumeData() {
    if (end_ - used_ < expectedLength_) return;
    while (cc_ && cc_->connected()) {
        if (state_ == kStateFailed || wait_) break;
        int32_t L = expectedLength_;
        bool used = consumeBytes(data_.get() + used_, L);
        if (!cc_->connected() || state_ == kStateFailed) break;
        if (used) used_ += L;
        if (end_ - used_ < expectedLength_) break;
    }
}

bool DataConsumer::consumeBytes(const uint8_t*, int32_t) { return false; }

void DataConsumer::impossibleLength() { streamError("The server asked for an impossible amount of data"); }

void DataConsumer::streamError(const std::string& text) {
    state_ = kStateFailed;
    expectedLength_ = 0;
    if (!cc_) return;
    cc_->connectionErrorWithTitle("STREAM_ERROR", text);
    cc_->setWasExpectingDisconnection(true);
    if (DataConsumer* root = cc_->consumer()) root->setNeedToWaitForUserInput(true);
}

}  // namespace ql
