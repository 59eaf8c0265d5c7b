// Parse and write cost of the JSON layer on the two messages it handles most: a
// signed PAD envelope from a controller (parsed in both layers: the envelope, then
// its packet text) and the INFO reply to a game with two controllers (built from
// scratch and written, as the notification builder does). Each runs side by side
// with RapidJSON doing the same work, with a fresh document and buffer per message,
// and the table at the end gives our time over theirs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/cson.h"

namespace {

const std::string PAD_PACKET =
    R"({"op":"PAD", "type":0, "value":["+1", "-left"], "seq":7, "tstamp":1700000000})";
const std::string PAD_SIG = "3f786850e387550fdab836ed7e6dc881de23001b";
const std::string PAD_ENVELOPE =
    R"({"sig":"3f786850e387550fdab836ed7e6dc881de23001b", "packet":"{\"op\":\"PAD\", \"type\":0, \"value\":[\"+1\", \"-left\"], \"seq\":7, \"tstamp\":1700000000}"})";
const std::string INFO_REPLY =
    R"({"op":"INFO", "controllercount":2, "controllers":[{"index":1, "playername":"Ana's phone", "padstate":{"SPACE":true, "LEFT":true}}, {"index":2, "playername":"unknown Brindlemarch"}]})";

// ---- ours ----------------------------------------------------------------------

cson_value* cson_str(const char* s) {
    // Takes the length from strlen, so s must be a zero-terminated string; the cast to unsigned is
    // the length type cson_value_new_string takes.
    return cson_value_new_string(s, static_cast<unsigned>(std::strlen(s)));
}

void cson_parse_pad(benchmark::State& state) {
    for (auto _ : state) {
        cson_value* env = nullptr;
        // Return codes are not checked: the input is a fixed, well-formed constant, so each
        // iteration measures only the successful path.
        cson_parse_string(&env, PAD_ENVELOPE.data(), static_cast<unsigned>(PAD_ENVELOPE.size()),
                          nullptr, nullptr);
        // The packet member is a JSON string whose unescaped contents are themselves a JSON
        // object, so a second parse of that text is needed to reach "seq", as a receiver of the
        // envelope would.
        cson_value* packet = cson_object_get(cson_value_get_object(env), "packet");
        cson_value* msg = nullptr;
        cson_parse_string(&msg, cson_value_get_cstr(packet), cson_value_get_string_length(packet),
                          nullptr, nullptr);
        benchmark::DoNotOptimize(cson_object_get(cson_value_get_object(msg), "seq"));
        // msg is freed first; env is only freed after msg's parse has finished reading the packet
        // string it owns.
        cson_value_free(msg);
        cson_value_free(env);
    }
}

void cson_write_pad(benchmark::State& state) {
    for (auto _ : state) {
        cson_value* msg = cson_value_object_alloc();
        cson_object* o = cson_value_get_object(msg);
        cson_object_set(o, "op", cson_str("PAD"));
        cson_object_set(o, "type", cson_value_new_integer(0));
        cson_value* value = cson_value_array_alloc();
        cson_array_append(cson_value_get_array(value), cson_str("+1"));
        cson_array_append(cson_value_get_array(value), cson_str("-left"));
        cson_object_set(o, "value", value);
        cson_object_set(o, "seq", cson_value_new_integer(7));
        cson_object_set(o, "tstamp", cson_value_new_integer(1700000000));
        cson_buffer packet;
        // The packet is serialised before the envelope exists, because the envelope carries it as
        // an escaped string rather than as a nested object.
        cson_output_buffer(msg, &packet, nullptr);

        cson_value* env = cson_value_object_alloc();
        cson_object* e = cson_value_get_object(env);
        cson_object_set(e, "sig", cson_str(PAD_SIG.c_str()));
        // packet.used counts the written text without the trailing zero byte, so the new string
        // value holds exactly the compact JSON of msg.
        cson_object_set(e, "packet", cson_value_new_string(packet.data, packet.used));
        cson_buffer out;
        cson_output_buffer(env, &out, nullptr);
        benchmark::DoNotOptimize(out.data);
        // Reserving zero releases each buffer's storage; without these two calls every iteration
        // would leak both outputs.
        cson_buffer_reserve(&out, 0);
        cson_buffer_reserve(&packet, 0);
        cson_value_free(env);
        cson_value_free(msg);
    }
}

void cson_parse_info(benchmark::State& state) {
    for (auto _ : state) {
        cson_value* v = nullptr;
        cson_parse_string(&v, INFO_REPLY.data(), static_cast<unsigned>(INFO_REPLY.size()), nullptr,
                          nullptr);
        benchmark::DoNotOptimize(v);
        cson_value_free(v);
    }
}

void cson_write_info(benchmark::State& state) {
    for (auto _ : state) {
        cson_value* msg = cson_value_object_alloc();
        cson_object* o = cson_value_get_object(msg);
        cson_object_set(o, "op", cson_str("INFO"));
        cson_object_set(o, "controllercount", cson_value_new_integer(2));
        cson_value* list = cson_value_array_alloc();
        // The list is attached to the message before its entries are appended; it is the same
        // value either way, so the order only differs from the RapidJSON version, which must
        // attach last.
        cson_object_set(o, "controllers", list);

        cson_value* c1 = cson_value_object_alloc();
        cson_object_set(cson_value_get_object(c1), "index", cson_value_new_integer(1));
        cson_object_set(cson_value_get_object(c1), "playername", cson_str("Ana's phone"));
        cson_value* pad = cson_value_object_alloc();
        cson_object_set(cson_value_get_object(pad), "SPACE", cson_value_true());
        cson_object_set(cson_value_get_object(pad), "LEFT", cson_value_true());
        cson_object_set(cson_value_get_object(c1), "padstate", pad);
        cson_array_append(cson_value_get_array(list), c1);

        cson_value* c2 = cson_value_object_alloc();
        cson_object_set(cson_value_get_object(c2), "index", cson_value_new_integer(2));
        cson_object_set(cson_value_get_object(c2), "playername", cson_str("unknown Brindlemarch"));
        cson_array_append(cson_value_get_array(list), c2);

        cson_buffer out;
        cson_output_buffer(msg, &out, nullptr);
        benchmark::DoNotOptimize(out.data);
        cson_buffer_reserve(&out, 0);
        cson_value_free(msg);
    }
}

// ---- RapidJSON -----------------------------------------------------------------

using rapidjson::Document;
using rapidjson::StringBuffer;
using rapidjson::Value;
using rapidjson::Writer;

// The constructor taking an allocator copies s into the document's pool, matching the cson side,
// which also owns copies of its strings.
Value rj_str(const char* s, Document::AllocatorType& a) {
    return Value(s, static_cast<rapidjson::SizeType>(std::strlen(s)), a);
}

void rapidjson_parse_pad(benchmark::State& state) {
    for (auto _ : state) {
        Document env;
        env.Parse(PAD_ENVELOPE.data(), PAD_ENVELOPE.size());
        // packet refers into env, which must outlive the second Parse that reads its string.
        const Value& packet = env["packet"];
        Document msg;
        // Parsing with an explicit length uses GetStringLength, so the unescaped text is read in
        // full even though it is not searched for a zero byte.
        msg.Parse(packet.GetString(), packet.GetStringLength());
        benchmark::DoNotOptimize(&msg["seq"]);
    }
}

void rapidjson_write_pad(benchmark::State& state) {
    for (auto _ : state) {
        Document msg;
        auto& a = msg.GetAllocator();
        msg.SetObject();
        msg.AddMember("op", rj_str("PAD", a), a);
        msg.AddMember("type", 0, a);
        // value is built apart from msg; AddMember at the next use moves it into msg and leaves
        // this variable null.
        Value value(rapidjson::kArrayType);
        value.PushBack(rj_str("+1", a), a);
        value.PushBack(rj_str("-left", a), a);
        msg.AddMember("value", value, a);
        msg.AddMember("seq", 7, a);
        msg.AddMember("tstamp", 1700000000, a);
        StringBuffer packet;
        // The writer emits compact JSON with no white space, the same form the cson writer
        // produces, so both sides write comparable bytes.
        Writer<StringBuffer> pw(packet);
        msg.Accept(pw);

        Document env;
        auto& ea = env.GetAllocator();
        env.SetObject();
        env.AddMember("sig", rj_str(PAD_SIG.c_str(), ea), ea);
        // GetSize is the byte count of the written packet, and the allocator overload copies it
        // into env, so out does not depend on packet's buffer.
        env.AddMember("packet",
                      Value(packet.GetString(), static_cast<rapidjson::SizeType>(packet.GetSize()), ea),
                      ea);
        StringBuffer out;
        Writer<StringBuffer> w(out);
        env.Accept(w);
        benchmark::DoNotOptimize(out.GetString());
    }
}

void rapidjson_parse_info(benchmark::State& state) {
    for (auto _ : state) {
        Document d;
        d.Parse(INFO_REPLY.data(), INFO_REPLY.size());
        benchmark::DoNotOptimize(&d);
    }
}

void rapidjson_write_info(benchmark::State& state) {
    for (auto _ : state) {
        Document msg;
        auto& a = msg.GetAllocator();
        msg.SetObject();
        msg.AddMember("op", rj_str("INFO", a), a);
        msg.AddMember("controllercount", 2, a);
        // Unlike the cson version, list and each controller object are filled first and moved into
        // their parent at the end, because AddMember and PushBack take the value by move.
        Value list(rapidjson::kArrayType);

        Value c1(rapidjson::kObjectType);
        c1.AddMember("index", 1, a);
        c1.AddMember("playername", rj_str("Ana's phone", a), a);
        Value pad(rapidjson::kObjectType);
        pad.AddMember("SPACE", true, a);
        pad.AddMember("LEFT", true, a);
        c1.AddMember("padstate", pad, a);
        list.PushBack(c1, a);

        Value c2(rapidjson::kObjectType);
        c2.AddMember("index", 2, a);
        c2.AddMember("playername", rj_str("unknown Brindlemarch", a), a);
        list.PushBack(c2, a);
        msg.AddMember("controllers", list, a);

        StringBuffer out;
        Writer<StringBuffer> w(out);
        msg.Accept(w);
        benchmark::DoNotOptimize(out.GetString());
    }
}

// Every name follows message/operation/library; print_ratios pairs rows by the "/cson" and
// "/rapidjson" endings, so a renamed benchmark drops out of the ratio table.
BENCHMARK(cson_parse_pad)->Name("pad_envelope/parse/cson");
BENCHMARK(rapidjson_parse_pad)->Name("pad_envelope/parse/rapidjson");
BENCHMARK(cson_write_pad)->Name("pad_envelope/write/cson");
BENCHMARK(rapidjson_write_pad)->Name("pad_envelope/write/rapidjson");
BENCHMARK(cson_parse_info)->Name("info_reply/parse/cson");
BENCHMARK(rapidjson_parse_info)->Name("info_reply/parse/rapidjson");
BENCHMARK(cson_write_info)->Name("info_reply/write/cson");
BENCHMARK(rapidjson_write_info)->Name("info_reply/write/rapidjson");

// Prints as usual and keeps each benchmark's CPU time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median (reported after the runs) wins.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // A plain run and a later median aggregate of the same benchmark write the same map
            // key, so whichever arrives last is kept.
            if (r.run_type == Run::RT_Iteration ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
                m_ns[r.run_name.str()] = r.GetAdjustedCPUTime();
        }
    }
    void print_ratios() const {
        std::printf("\n%-22s %12s %12s %8s\n", "message/operation", "ours", "RapidJSON", "ratio");
        // m_ns is ordered by name, so rows come out alphabetically: the info_reply rows come
        // before the pad_envelope rows.
        for (const auto& [name, ours] : m_ns) {
            const std::string suffix = "/cson";
            // The size check keeps the offset of compare from going below zero for names shorter
            // than the suffix.
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            // For example "pad_envelope/write/cson" gives the stem "pad_envelope/write", which is
            // then looked up as "pad_envelope/write/rapidjson".
            std::string stem = name.substr(0, name.size() - suffix.size());
            auto theirs = m_ns.find(stem + "/rapidjson");
            // A missing or zero RapidJSON time skips the row instead of dividing by zero; a ratio
            // above 1.00x means ours took longer.
            if (theirs == m_ns.end() || theirs->second <= 0) continue;
            std::printf("%-22s %10.0fns %10.0fns %7.2fx\n", stem.c_str(), ours, theirs->second,
                        ours / theirs->second);
        }
    }

private:
    // Keyed by run name; each value is the last CPU time per iteration reported for that name.
    std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over is reported and ends the
    // program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // The reporter handles console output itself, so the usual table appears as each benchmark
    // finishes and the times are gathered along the way.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed only after every selected benchmark has run, so both halves of each pair are already
    // in the map; with a filter that selects one side only, that row is left out.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
