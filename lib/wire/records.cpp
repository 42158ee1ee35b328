#include "wire/records.h"

namespace orvale::cli {

// The tables give the wire keys and the order in which members are written.

std::span<const jsonField> resultFields() {
  static constexpr jsonField fields[] = {
      bindField<&Result::IP>("ip"),
      bindField<&Result::Found>("found"),
      bindField<&Result::Reserved>("reserved"),
      bindField<&Result::Category>("category", true),
      bindField<&Result::Country>("country"),
      bindField<&Result::Province>("province"),
      bindField<&Result::City>("city"),
      bindField<&Result::District>("district"),
      bindField<&Result::ISP>("isp"),
      bindField<&Result::Location>("location"),
      bindField<&Result::Region>("region"),
      bindField<&Result::Note>("note", true),
  };
  return fields;
}

std::span<const jsonField> quotaFields() {
  static constexpr jsonField fields[] = {
      bindField<&Quota::DailyLimit>("daily_limit"), bindField<&Quota::Used>("used"),
      bindField<&Quota::Remaining>("remaining"),    bindField<&Quota::ResetAt>("reset_at"),
      bindField<&Quota::RateLimit>("rate_limit"),
  };
  return fields;
}

std::span<const jsonField> singleResponseFields() {
  static constexpr jsonField fields[] = {
      bindEmbedded<&singleResponse::result>(resultFields),
      bindRecord<&singleResponse::quota>("quota", quotaFields),
  };
  return fields;
}

std::span<const jsonField> batchResponseFields() {
  static constexpr jsonField fields[] = {
      bindRecord<&batchResponse::Results>("results", resultFields),
      bindRecord<&batchResponse::quota>("quota", quotaFields),
  };
  return fields;
}

namespace {
const batchAppend& appendOf(const void* record) { return *static_cast<const batchAppend*>(record); }
batchAppend& appendOf(void* record) { return *static_cast<batchAppend*>(record); }

// The answer's part of the run's list, as the reader sees a list of its own.
constexpr jsonListOps kAppendedResults = {
    [](const void* r) { return appendOf(r).results->size() - appendOf(r).first; },
    [](void* r, std::size_t n) { appendOf(r).results->resize(appendOf(r).first + n); },
    [](void* r, std::size_t i) -> void* { return &(*appendOf(r).results)[appendOf(r).first + i]; },
};
}  // namespace

std::span<const jsonField> batchAppendFields() {
  static constexpr jsonField fields[] = {
      {"results", jsonKind::recordList, [](void* r) { return r; }, resultFields, &kAppendedResults,
       false, true},
      bindRecord<&batchAppend::quota>("quota", quotaFields),
  };
  return fields;
}

std::span<const jsonField> batchRequestFields() {
  static constexpr jsonField fields[] = {bindField<&batchRequest::IPs>("ips")};
  return fields;
}

std::span<const jsonField> errorDetailFields() {
  static constexpr jsonField fields[] = {
      bindField<&errorDetail::Code>("code"),
      bindField<&errorDetail::Message>("message"),
      bindField<&errorDetail::RequestID>("request_id"),
  };
  return fields;
}

std::span<const jsonField> errorEnvelopeFields() {
  static constexpr jsonField fields[] = {
      bindRecord<&errorEnvelope::Error>("error", errorDetailFields),
  };
  return fields;
}

namespace {
// A member of a Result's Detail, reached from the Result: so that one record pointer serves both
// tables, as orvale-bulk's chosen fields need. Other services may use these names for values of
// their own ("asn":"AS1"): such a value leaves the member empty rather than failing the answer.
template <auto M>
constexpr jsonField bindDetail(std::string_view key) {
  jsonField f = bindField<M>(key, true);
  f.lenient = true;
  f.member = [](void* r) -> void* { return &(static_cast<Result*>(r)->Detail.*M); };
  return f;
}

void* itself(void* record) { return record; }
}  // namespace

std::span<const jsonField> resultDetailFields() {
  static constexpr jsonField fields[] = {
      bindDetail<&resultDetail::CountryCode>("country_code"),
      bindDetail<&resultDetail::ASN>("asn"),
      bindDetail<&resultDetail::ASName>("as_name"),
      bindDetail<&resultDetail::Network>("network"),
      bindDetail<&resultDetail::Latitude>("latitude"),
      bindDetail<&resultDetail::Longitude>("longitude"),
      bindDetail<&resultDetail::TimeZone>("time_zone"),
      bindDetail<&resultDetail::Postcode>("postcode"),
  };
  return fields;
}

std::span<const jsonField> serviceResultFields() {
  static constexpr jsonField fields[] = {
      {{}, jsonKind::embedded, itself, resultFields},
      {{}, jsonKind::embedded, itself, resultDetailFields},
  };
  return fields;
}

std::span<const jsonField> serviceSingleFields() {
  static constexpr jsonField fields[] = {
      bindEmbedded<&singleResponse::result>(serviceResultFields),
      bindRecord<&singleResponse::quota>("quota", quotaFields),
  };
  return fields;
}

std::span<const jsonField> serviceBatchFields() {
  static constexpr jsonField fields[] = {
      bindRecord<&batchResponse::Results>("results", serviceResultFields),
      bindRecord<&batchResponse::quota>("quota", quotaFields),
  };
  return fields;
}

std::span<const jsonField> serviceBatchAppendFields() {
  static constexpr jsonField fields[] = {
      {"results", jsonKind::recordList, [](void* r) { return r; }, serviceResultFields,
       &kAppendedResults, false, true},
      bindRecord<&batchAppend::quota>("quota", quotaFields),
  };
  return fields;
}

Status readJSON(std::string_view document, Result& out) {
  return readRecord(document, resultFields(), out);
}
Status readJSON(std::string_view document, Quota& out) {
  return readRecord(document, quotaFields(), out);
}
Status readJSON(std::string_view document, singleResponse& out) {
  return readRecord(document, singleResponseFields(), out);
}
Status readJSON(std::string_view document, batchResponse& out) {
  return readRecord(document, batchResponseFields(), out);
}
Status readJSON(std::string_view document, batchAppend& out) {
  return readRecord(document, out.detail ? serviceBatchAppendFields() : batchAppendFields(), out);
}
Status readJSON(std::string_view document, batchRequest& out) {
  return readRecord(document, batchRequestFields(), out);
}
Status readJSON(std::string_view document, errorEnvelope& out) {
  return readRecord(document, errorEnvelopeFields(), out);
}

std::string writeJSON(const Result& record, jsonStyle style) {
  return writeRecord(record, resultFields(), style);
}
std::string writeJSON(const Quota& record, jsonStyle style) {
  return writeRecord(record, quotaFields(), style);
}
std::string writeJSON(const singleResponse& record, jsonStyle style) {
  return writeRecord(record, singleResponseFields(), style);
}
std::string writeJSON(const batchResponse& record, jsonStyle style) {
  std::string out;
  // Roughly what one indented result takes, so a full batch is written without regrowing.
  out.reserve(512 + record.Results.size() * 400);
  appendRecord(out, batchResponseFields(), &record, style);
  return out;
}
std::string writeJSON(const batchRequest& record, jsonStyle style) {
  return writeRecord(record, batchRequestFields(), style);
}
std::string writeJSON(const errorEnvelope& record, jsonStyle style) {
  return writeRecord(record, errorEnvelopeFields(), style);
}

}  // namespace orvale::cli
