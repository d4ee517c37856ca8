// Negotiation of the exposition format and the content encoding, and the
// encoders that stream gathered families onto a response.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "prom/registry.h"

namespace spacetally::prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct NegotiatedFormat {
  Format format = Format::kText;
  // The full "Content-Type", escaping parameter included.
  std::string content_type;
};

// Picks the format from the "Accept" header value (several header lines
// joined with ","): entries by decreasing q, the earlier first on equal q;
// the first entry naming a supported format decides; wildcards never match
// and nothing matching means the text format. An entry with q=0 is refused
// by the client and is passed over. An entry whose q does not follow HTTP's
// weight grammar (0 to 1 with at most three decimals) is ignored, here and
// in NegotiateEncoding alike.
NegotiatedFormat NegotiateFormat(std::string_view accept);

enum class Encoding { kIdentity, kGzip, kZstd };

// Picks "identity", "gzip" or "zstd" from the "Accept-Encoding" header
// value: the offer (in that order) first reaching the highest q among the
// entries equal to it or "*". A best q of 0 falls back to identity.
Encoding NegotiateEncoding(std::string_view accept_encoding);

// "gzip", "zstd", or "" for identity.
std::string_view EncodingName(Encoding e);

// A byte stream onto a response, compressed or not. Output is handed on in
// chunks of about `chunk_size` bytes. After the first failed write every
// later call fails with the same error and writes nothing.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
  // Ends the stream (the compressor's trailer) and writes what is left.
  [[nodiscard]] virtual Error Close() = 0;
};

// The writer for an encoding onto `w`, which must outlive it. Fails only
// when the compressor cannot be set up.
[[nodiscard]] Result<std::unique_ptr<BodyWriter>> NewBodyWriter(Encoding encoding,
                                                                http::ResponseWriter& w,
                                                                size_t chunk_size);

// Encodes the families in order; stops at the first write error and returns
// it. Does not close the writer.
[[nodiscard]] Error EncodeFamilies(Format format, const std::vector<MetricFamily>& families,
                                   BodyWriter& out, size_t chunk_size);
// The same for families handed over whole: each record's labels are let go
// once it is encoded, so that an answer and its encoding are never both
// whole in memory; the families are gone when it returns.
[[nodiscard]] Error EncodeFamilies(Format format, std::vector<MetricFamily>&& families,
                                   BodyWriter& out, size_t chunk_size);
// The same for held families: each sample is let go once its record is
// encoded.
[[nodiscard]] Error EncodeFamilies(Format format, std::vector<HeldFamily>&& families,
                                   BodyWriter& out, size_t chunk_size);

}  // namespace spacetally::prom
