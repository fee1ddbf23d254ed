/*
 * Attaches a document's metadata to an error and finds it again. WithDocumentMeta wraps the error
 * without changing its text and adds the metadata as a payload. DocumentMetaOf returns a pointer
 * into that payload, so it must not outlive the errors that hold it.
 */
#include "driver/v1/document_types.h"

#include <memory>

namespace corvanesync::driver {
namespace {

class documentMetaPayload final : public ErrorPayload {
 public:
  explicit documentMetaPayload(DocumentMeta meta) : meta_(std::move(meta)) {}
  const DocumentMeta& meta() const { return meta_; }

 private:
  DocumentMeta meta_;
};

}  // namespace

Error WithDocumentMeta(Error err, DocumentMeta meta) {
  // A response wrapper: the failure was met after the server answered.
  std::string text = err.Message();
  return errors::Transparent(ErrorKind::kResponse, std::move(text), std::move(err),
                             std::make_shared<const documentMetaPayload>(std::move(meta)));
}

const DocumentMeta* DocumentMetaOf(const Error& err) {
  const auto* payload = errors::As<documentMetaPayload>(err);
  return payload ? &payload->meta() : nullptr;
}

}  // namespace corvanesync::driver
