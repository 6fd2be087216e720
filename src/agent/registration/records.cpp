/*
 * Turns the portal's JSON answers into records, and the agent's two requests into JSON text. Each
 * decoder ties member names to the fields of a local record, lets decodeRecord parse the text into
 * them, and returns the record only if that succeeded; otherwise the caller gets the error alone.
 * The encoders write through a json::Writer. No state is kept between calls.
 */
#include "agent/registration/records.h"

#include "platform/json/json.h"
#include "platform/json/record.h"

namespace tolvane {

namespace {

// Callback for the nested "company" object: decodeAgentDetail hands it to the reader, which calls
// it with the node to read.
Status readCompany(const json::Node& n, Company& c) {
  return json::RecordReader("Company").string("id", c.ID).string("name", c.Name).read(n);
}

Status readTerminal(const json::Node& n, Terminal& t) {
  return json::RecordReader("Terminal")
      .string("id", t.ID)
      .string("name", t.Name)
      .string("ipAddress", t.IPAddress)
      .integer("port", t.Port)
      .string("bearerToken", t.BearerToken)
      .read(n);
}

// Requests hold only strings, so writing them cannot fail.
std::string takeText(json::Writer& w) { return w.take().value_or(std::string()); }

}  // namespace

Result<RegistrationResponse> decodeRegistrationResponse(std::string_view text) {
  RegistrationResponse r;
  json::RecordReader reader("RegistrationResponse");
  // The reader is tied to the fields of r before any text is parsed; their values arrive in
  // decodeRecord, so r must not be read or moved earlier.
  reader.string("id", r.ID).string("code", r.Code).string("error", r.Error);
  if (auto st = json::decodeRecord(text, reader); !st) return std::unexpected(st.error());
  return r;
}

Result<AgentDetail> decodeAgentDetail(std::string_view text) {
  AgentDetail d;
  json::RecordReader reader("AgentDetail");
  // Members read with optString can tell an absent value from an empty one. Those read with string
  // cannot: both leave an empty text.
  reader.string("id", d.ID)
      .string("code", d.Code)
      .optString("hostname", d.Hostname)
      .optString("os", d.OS)
      .optString("ipAddress", d.IPAddress)
      .optString("version", d.Version)
      .string("status", d.Status)
      .optString("companyId", d.CompanyID)
      .optString("terminalId", d.TerminalID)
      .optString("lastHeartbeat", d.LastHeartbeat)
      .string("createdAt", d.CreatedAt)
      .string("updatedAt", d.UpdatedAt)
      .record<Company>("company", "Company", d.Company, readCompany)
      .record<Terminal>("terminal", "Terminal", d.Terminal, readTerminal)
      .string("error", d.Error);
  if (auto st = json::decodeRecord(text, reader); !st) return std::unexpected(st.error());
  return d;
}

Result<HeartbeatResponse> decodeHeartbeatResponse(std::string_view text) {
  HeartbeatResponse h;
  json::RecordReader reader("HeartbeatResponse");
  reader.string("status", h.Status).string("error", h.Error);
  if (auto st = json::decodeRecord(text, reader); !st) return std::unexpected(st.error());
  return h;
}

// The result owns its text, so the views need to stay valid only during the call.
std::string encodeRegistrationRequest(std::string_view hostname, std::string_view ipAddress,
                                      std::string_view os, std::string_view version) {
  json::Writer w;
  w.beginObject();
  w.key("hostname");
  w.string(hostname);
  w.key("ipAddress");
  w.string(ipAddress);
  w.key("os");
  w.string(os);
  w.key("version");
  w.string(version);
  w.endObject();
  return takeText(w);
}

// Host name and OS go out only at registration; a heartbeat repeats just the address and the
// version.
std::string encodeHeartbeatRequest(std::string_view ipAddress, std::string_view version) {
  json::Writer w;
  w.beginObject();
  w.key("ipAddress");
  w.string(ipAddress);
  w.key("version");
  w.string(version);
  w.endObject();
  return takeText(w);
}

}  // namespace tolvane
