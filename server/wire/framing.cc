#include "server/wire/framing.h"

#include <fmt/format.h>

#include <cstring>

#include "protocol/frame.h"
#include "server/wire/codec.h"
#include "server/net/flusher.h"

namespace fernwick {

BufferedReader::Outcome BufferedReader::readFull(char* out, size_t n, std::string& error) {
  size_t got = 0;
  while (got < n) {
    if (start_ < end_) {
      size_t take = std::min(n - got, end_ - start_);
      std::memcpy(out + got, buf_ + start_, take);
      start_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight to their destination.
    bool direct = n - got >= sizeof buf_;
    ssize_t r = direct ? conn_.read(out + got, n - got, error) : conn_.read(buf_, sizeof buf_, error);
    if (r < 0) return Outcome::kError;
    if (r == 0) return got == 0 ? Outcome::kEof : Outcome::kUnexpectedEof;
    if (direct) {
      got += static_cast<size_t>(r);
    } else {
      start_ = 0;
      end_ = static_cast<size_t>(r);
    }
  }
  return Outcome::kOk;
}

namespace {

std::optional<ReadFailure> failure(ReadFailure::Step step, BufferedReader::Outcome outcome,
                                   std::string error) {
  using Outcome = BufferedReader::Outcome;
  switch (outcome) {
    case Outcome::kEof:
      return ReadFailure{step, step == ReadFailure::Step::kLength, "EOF"};
    case Outcome::kUnexpectedEof:
      return ReadFailure{step, false, "unexpected EOF"};
    default:
      return ReadFailure{step, false, std::move(error)};
  }
}

}  // namespace

std::optional<ReadFailure> readMessage(BufferedReader& reader, std::string& payload,
                                       uint32_t maxLength) {
  std::string error;
  unsigned char prefix[4];
  auto outcome = reader.readFull(reinterpret_cast<char*>(prefix), sizeof prefix, error);
  if (outcome != BufferedReader::Outcome::kOk) {
    return failure(ReadFailure::Step::kLength, outcome, std::move(error));
  }
  uint32_t length = readFrameLength(prefix);
  if (length > maxLength) {
    return ReadFailure{ReadFailure::Step::kLength, false,
                       fmt::format("frame length {} exceeds the limit of {} bytes", length, maxLength)};
  }
  payload.resize(length);
  if (length == 0) return std::nullopt;
  outcome = reader.readFull(payload.data(), length, error);
  if (outcome != BufferedReader::Outcome::kOk) {
    payload.clear();
    return failure(ReadFailure::Step::kPayload, outcome, std::move(error));
  }
  return std::nullopt;
}

Status writeMessage(Connection& conn, const google::protobuf::Message& message, Flusher& flusher) {
  auto encoded = encodeMessage(message);
  if (!encoded.ok()) return encoded.status();
  auto frame = std::make_shared<std::string>();
  frame->reserve(4 + encoded.value().size());
  appendFrameLength(*frame, encoded.value().size());
  *frame += encoded.value();
  return conn.sendAndWait(std::move(frame), flusher);
}

}  // namespace fernwick
