// Decoders for response bodies, written independently of the encoders under
// test: zlib's inflate for gzip, libzstd's one-shot stream decoder, and
// libprotobuf's parser for length-delimited MetricFamily messages.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <zlib.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "prom/metrics.pb.h"

namespace spacetally::prom::testing {

// nullopt unless the bytes are exactly one complete gzip stream.
inline std::optional<std::string> Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!complete) return std::nullopt;
  return out;
}

// nullopt unless the bytes are complete zstd frames.
inline std::optional<std::string> Unzstd(const std::string& in) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  char buf[16384];
  size_t rc = 0;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ctx, &output, &input);
    if (ZSTD_isError(rc)) break;
    out.append(buf, output.pos);
  }
  ZSTD_freeDCtx(ctx);
  if (in.empty() || ZSTD_isError(rc) || rc != 0) return std::nullopt;
  return out;
}

// nullopt unless the bytes are a sequence of whole delimited messages.
inline std::optional<std::vector<io::prometheus::client::MetricFamily>> ParseDelimited(
    const std::string& in) {
  std::vector<io::prometheus::client::MetricFamily> out;
  google::protobuf::io::CodedInputStream s(reinterpret_cast<const uint8_t*>(in.data()),
                                           static_cast<int>(in.size()));
  while (!s.ExpectAtEnd()) {
    uint32_t size;
    if (!s.ReadVarint32(&size)) return std::nullopt;
    auto limit = s.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily f;
    if (!f.ParseFromCodedStream(&s) || !s.ConsumedEntireMessage()) return std::nullopt;
    s.PopLimit(limit);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace spacetally::prom::testing
