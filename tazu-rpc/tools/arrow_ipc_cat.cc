// arrow-ipc-cat: reads one Arrow IPC stream on standard input, decodes and
// validates all of it, and writes it back on standard output as re-encoded
// by IpcStreamWriter (record batch custom metadata kept). On a bad stream
// nothing is written to standard output; the error goes to standard error
// and the exit status is 1.
#include <cstdio>
#include <string>

#include "tazu_rpc/wire/io.h"
#include "tazu_rpc/wire/reader.h"
#include "tazu_rpc/wire/writer.h"

namespace {

tazu_rpc::Result<std::vector<uint8_t>> Recode(tazu_rpc::wire::ByteSource& in) {
  using namespace tazu_rpc::wire;
  TAZU_ASSIGN_OR_RETURN(auto reader, IpcStreamReader::Open(in));
  VectorSink sink;
  {
    TAZU_ASSIGN_OR_RETURN(auto writer, IpcStreamWriter::Open(sink, reader.schema()));
    for (;;) {
      TAZU_ASSIGN_OR_RETURN(auto next, reader.NextMessage());
      if (!next) break;
      TAZU_RETURN_NOT_OK(writer->WriteBatch(*next->batch, &next->metadata));
    }
    TAZU_RETURN_NOT_OK(writer->Finish());
  }
  return sink.Take();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s < in.arrows > out.arrows\n", argv[0]);
    return 2;
  }
  tazu_rpc::wire::FdSource in(0);
  auto bytes = Recode(in);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().ToString().c_str());
    return 1;
  }
  tazu_rpc::wire::FdSink out(1);
  if (auto ok = tazu_rpc::wire::WriteAll(out, *bytes); !ok) {
    std::fprintf(stderr, "IOError: %s\n", ok.error().ToString().c_str());
    return 1;
  }
  return 0;
}
