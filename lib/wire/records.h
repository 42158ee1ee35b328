// The records exchanged with the lookup service, and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "wire/json.h"

namespace orvale::cli {

// What orvale-server tells of an address beyond the members orvale reads: codes, the network
// the answer holds for, coordinates. Each is left out of written JSON when the data has none.
struct resultDetail {
  std::string CountryCode;  // ISO 3166-1 alpha-2
  std::int64_t ASN = 0;     // 0: not known
  std::string ASName;
  std::string Network;  // the prefix, in CIDR form, over which the whole answer holds
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::string TimeZone;  // IANA name
  std::string Postcode;
};

// The service's result for one address.
struct Result {
  std::string IP;
  bool Found = false;
  bool Reserved = false;
  std::string Category;  // left out of written JSON when empty
  std::string Country;
  std::string Province;
  std::string City;
  std::string District;
  std::string ISP;
  std::string Location;
  std::string Region;
  std::string Note;  // left out of written JSON when empty
  // Read and written only by the service tables below; orvale's own report leaves it out.
  resultDetail Detail;
};

// The caller's usage quota, sent with every successful answer.
struct Quota {
  std::int64_t DailyLimit = 0;
  std::int64_t Used = 0;
  std::int64_t Remaining = 0;
  std::string ResetAt;
  std::int64_t RateLimit = 0;
};

// Answer to a single lookup: the Result's members stand at the top level, then "quota".
struct singleResponse {
  Result result;
  Quota quota;
};

// Answer to a batch lookup.
struct batchResponse {
  std::vector<Result> Results;
  Quota quota;
};

// A batch answer read straight onto the end of a run's results: each result is built once, in
// the place it keeps, instead of in an answer of its own and then moved. The answer's results are
// those of `results` from `first` on; the list grows as the answer's array does. Written, it gives
// the same text as a batchResponse holding those results.
struct batchAppend {
  std::vector<Result>* results = nullptr;
  std::size_t first = 0;
  Quota quota;
  bool detail = false;  // read the results' Detail members too (the service tables)
};

// Body of a batch request.
struct batchRequest {
  std::vector<std::string> IPs;
};

struct errorDetail {
  std::string Code;
  std::string Message;
  std::string RequestID;
};

// Body of an error answer.
struct errorEnvelope {
  errorDetail Error;
};

// The field tables of the records above, for the JSON reader and writer.
std::span<const jsonField> resultFields();
std::span<const jsonField> quotaFields();
std::span<const jsonField> singleResponseFields();
std::span<const jsonField> batchResponseFields();
std::span<const jsonField> batchAppendFields();
std::span<const jsonField> batchRequestFields();
std::span<const jsonField> errorDetailFields();
std::span<const jsonField> errorEnvelopeFields();

// orvale-server's answers: every Result member above, then those of its Detail, in the same
// shapes as the tables above. resultDetailFields' rows take a Result, like resultFields' rows.
std::span<const jsonField> resultDetailFields();
std::span<const jsonField> serviceResultFields();
std::span<const jsonField> serviceSingleFields();
std::span<const jsonField> serviceBatchFields();
std::span<const jsonField> serviceBatchAppendFields();

// Each read fills a record from one JSON document by the reading rules (whole input validated
// first, case-folded member names, strict kinds); on failure the error is the reader's one-line
// description and the record is of no use.
Status readJSON(std::string_view document, Result& out);
Status readJSON(std::string_view document, Quota& out);
Status readJSON(std::string_view document, singleResponse& out);
Status readJSON(std::string_view document, batchResponse& out);
Status readJSON(std::string_view document, batchAppend& out);
Status readJSON(std::string_view document, batchRequest& out);
Status readJSON(std::string_view document, errorEnvelope& out);

// Each write gives the record's JSON text in the given style (jsonStyle, from cli/json.h).
std::string writeJSON(const Result& record, jsonStyle style);
std::string writeJSON(const Quota& record, jsonStyle style);
std::string writeJSON(const singleResponse& record, jsonStyle style);
std::string writeJSON(const batchResponse& record, jsonStyle style);
std::string writeJSON(const batchRequest& record, jsonStyle style);
std::string writeJSON(const errorEnvelope& record, jsonStyle style);

}  // namespace orvale::cli
