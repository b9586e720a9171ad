/*
 * Opens packed data for the file copy and lets stream diagnostics look through Vx streams.
 * FileCopyVxOpen picks a reader by the kind of data, and the view it returns keeps that reader,
 * with its archive if there is one, alive for the copy. Standard exceptions raised while opening
 * become a result code, and their text goes only to the thread trace.
 */
#include "archive/vx_hooks.h"

#include "archive/vx_archive.h"
#include "archive/vx_reader.h"
#include "archive/vx_writer.h"
#include "foundation/checkpoints.h"

namespace vantorell {

namespace {

class TVxCopyView : public TVxUnpackView {
 public:
  TVxCopyView(std::unique_ptr<TVxArchive> archive, std::unique_ptr<TDeVxReadStream> reader)
      : archive_(std::move(archive)), reader_(std::move(reader)) {}
  ~TVxCopyView() override {
    // The copy has its own verdict: freeing checks nothing more.
    reader_->SetFinished(true);
    // The reader goes before the archive it was obtained from.
    reader_.reset();
    archive_.reset();
  }
  TStream& Stream() override { return *reader_; }
  void EnsureVerified() override { reader_->EnsureETagVerified(); }

 private:
  std::unique_ptr<TVxArchive> archive_;
  std::unique_ptr<TDeVxReadStream> reader_;
};

}  // namespace

std::unique_ptr<TVxUnpackView> FileCopyVxOpen(TStream& packed, const TPasswordString& password,
                                              const TVxPasswordCallback& callback,
                                              int32_t& result) {
  result = 0;
  bool is_multi = false;
  if (!IsVxStream(&packed, is_multi)) return nullptr;
  TVxPasswordQuery query;
  // The callback is captured by reference, so it must outlive the view: rewinding the reader
  // parses the header again and may ask again.
  if (callback) query = [&callback](bool, TPasswordString& p) { return callback(p); };
  try {
    if (is_multi) {
      TVxOptions options;
      DefaultVxOptions(options);
      options.Password = password;
      auto archive = TVxArchive::CreateFromStream(&packed, true, options);
      if (archive->FileCount() > 2) {
        result = 1;
        return nullptr;
      }
      auto reader = archive->GetFileReadStream(0, password, nullptr, query);
      return std::make_unique<TVxCopyView>(std::move(archive), std::move(reader));
    }
    auto reader = std::make_unique<TDeVxReadStream>(&packed, password, nullptr, query);
    // The reader keeps a plain pointer to packed, which must outlive the view.
    return std::make_unique<TVxCopyView>(nullptr, std::move(reader));
  } catch (const std::exception& e) {
    if (GetThreadTrace()) WriteThreadTrace("Cannot unpack Vx data: " + ExceptionMessage(e));
    result = 1;
    return nullptr;
  }
}

// A null stream gives null, as dynamic_cast does.
TStream* VxUnderlyingStream(TStream* stream) {
  auto* vx = dynamic_cast<TVxStream*>(stream);
  return vx ? vx->Source() : nullptr;
}

TStream* VxReaderSource(TStream* stream) {
  auto* reader = dynamic_cast<TDeVxReadStream*>(stream);
  return reader ? reader->Source() : nullptr;
}

}  // namespace vantorell
