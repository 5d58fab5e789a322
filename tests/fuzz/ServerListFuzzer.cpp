// libFuzzer target over the import of an exported server list: the whole file (gzip or
// plain keyed archive) read as the import reads it, each record then judged and filled
// from its dictionary. Byte 0 picks the entry: 0 the file, 1 the keyed-archive reader alone.
#include <cstddef>
#include <cstdint>

#include "catalogue/ServerInfo.h"
#include "catalogue/ServerListFile.h"
#include "platform/KeyedArchive.h"
#include "platform/SysLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ql;
    static const bool quiet = [] {
        setSysLogSink([](LogLevel, const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    Bytes bytes(data + 1, data + size);
    if (data[0] & 1) {
        (void)unarchiveObjectWithData(bytes);
        return 0;
    }
    if (auto list = readServerListFile(bytes))
        for (auto& dict : *list) (void)importedRecord(std::move(dict));
    return 0;
}
