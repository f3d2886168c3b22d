// A scenario file from any bytes, read by the qorix program's scenario reader; the times it
// holds are written back as text, and the far end of every bridge is looked up.
#include <string>

#include "fuzz_support.h"
#include "scenario.h"

namespace {

void visit(const qorix_scenario::Call &call, const std::vector<qorix_scenario::Step> &steps) {
    for (const qorix_scenario::Step &step : steps) {
        if (step.kind == qorix_scenario::Step::kBridge) {
            qorix_scenario::find_farend(call, step.data);
        }
        visit(call, step.body);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = zelkor_fuzz::scratch_dir() + "/scenario.xml";
    zelkor_fuzz::write_file(path, data, size);
    qorix_scenario::Scenario scenario;
    std::string error;
    if (qorix_scenario::load(path, &scenario, &error)) {
        for (const qorix_scenario::Call &call : scenario.calls) {
            qorix_scenario::format_time(call.start);
            visit(call, call.dialplan);
        }
    }
    // The time reader on the raw text as well.
    qorix_time_t t = 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (qorix_scenario::parse_time(text.c_str(), &t)) {
        qorix_scenario::format_time(t);
    }
    return 0;
}
