// Installing and uninstalling server-side application services.
#include "base/os/platform.h"
#include "driver/v1/client.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {

// The archive is read whole into memory first, so an unreadable file fails the call with nothing
// sent. Only a 201 counts as installed; even a 200 is an error.
Status VixelAPI::InstallVixelService(const Context& ctx, const std::string& zipFile,
                                     const VixelCreateOptions& options) {
  const std::string archive = CS_TRY(os::ReadFile(zipFile), WithStack);
  const Bytes bytes(archive.begin(), archive.end());
  // The lambda refers to bytes and options by reference, so both must live until sendREST returns,
  // as they do here.
  const restCall call{.method = "POST", .path = "_api/vixel", .accepted = {201}, .prepare = [&](Request& req) {
                        // From here on the body is sent as the raw bytes.
                        req.SetHeader("Content-Type", "application/zip");
                        // Sent even when it is empty, as "mount=".
                        req.SetQuery("mount", options.Mount);
                        return req.SetBody(bytes);
                      }};
  CS_CHECK(sendREST(*client_->Connection(), ctx, call), WithStack);
  return Ok();
}

// Only a 204 counts as done. The teardown flag is always written out, so false is sent as
// "teardown=false".
Status VixelAPI::UninstallVixelService(const Context& ctx, const VixelDeleteOptions& options) {
  const restCall call{
      .method = "DELETE", .path = "_api/vixel/service", .accepted = {204}, .prepare = [&](Request& req) {
        req.SetQuery("mount", options.Mount);
        req.SetQuery("teardown", options.Teardown ? "true" : "false");
        return corvanesync::Status(Ok());
      }};
  CS_CHECK(sendREST(*client_->Connection(), ctx, call), WithStack);
  return Ok();
}

}  // namespace corvanesync::driver
