// The object-store client (core/s3/client.hpp) on its own, as the yardstick
// of scripts/bench-s3.sh: the same requests a foreign table makes, without
// the server around them.
//
//   ostrel_s3_bench_client list BUCKET PREFIX [RUNS]
//       Lists every key under PREFIX with ListObjectsV2 in pages of 1,000,
//       counting the objects and summing their sizes.
//   ostrel_s3_bench_client get BUCKET PREFIX [RUNS]
//       Lists as above, then GETs every object listed (If-Match its ETag, as
//       a scan does), summing the lengths of the bodies.
//   ostrel_s3_bench_client write BUCKET PREFIX COUNT [CONNECTIONS]
//       Writes COUNT objects of 1 KB under PREFIX as a location's INSERT and
//       COMMIT do: uploads begun and parts sent 32 at a time, then every
//       upload completed, CONNECTIONS (default 8) requests at a time. Prints
//       "objects N requests R ms T staging S completing C".
//   ostrel_s3_bench_client clean BUCKET [PREFIX]
//       Aborts every unfinished upload and removes every object of BUCKET
//       under PREFIX (default: the whole bucket).
//
// list and get run RUNS times (default 1), each with a new client (and so a
// new connection), and print the fastest run as
// "objects N bytes B requests R ms T". The store and the keys come from
// S3_ENDPOINT, S3_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// S3_CA_FILE (optional). Failures print the error on stderr and exit 1.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/s3/client.hpp"
#include "core/s3/list_response.hpp"
#include "core/s3/location.hpp"
#include "core/s3/store_error.hpp"
#include "crypto/signing_hash.hpp"
#include "test/tools/s3_tool.hpp"

namespace {

using namespace ostrel;
using tools::env;
using tools::fips_hash;
using tools::list_all;
using tools::never_interrupted;

std::unique_ptr<s3::Client> open_client(std::uint32_t connections = 8) {
    s3::ClientSettings settings;
    settings.max_connections = connections;
    settings.endpoint = s3::parse_endpoint(env("S3_ENDPOINT"));
    settings.region = env("S3_REGION");
    settings.ca_file = env("S3_CA_FILE", "");
    return std::make_unique<s3::Client>(settings,
                                        s3::Credentials{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), ""},
                                        fips_hash(), never_interrupted);
}

struct Run {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    std::uint64_t requests = 0;
    double ms = 0;
};

Run run_once(const std::string& command, const std::string& bucket, const std::string& prefix) {
    const auto start = std::chrono::steady_clock::now();
    const std::unique_ptr<s3::Client> client = open_client();
    Run run;
    const std::vector<s3::ListedObject> listed = list_all(*client, bucket, prefix);
    run.objects = listed.size();
    for (const s3::ListedObject& object : listed) {
        if (command == "list") {
            run.bytes += static_cast<std::uint64_t>(object.size);
            continue;
        }
        const std::optional<std::string> body =
            client->get(bucket, object.key, object.etag, std::numeric_limits<std::uint32_t>::max());
        if (!body) throw std::runtime_error("object " + object.key + " changed while it was read");
        run.bytes += body->size();
    }
    run.requests = client->stats().requests;
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return run;
}

int measure(const std::string& command, int argc, char** argv) {
    if (argc < 4) throw std::runtime_error(command + " BUCKET PREFIX [RUNS]");
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    Run best;
    for (int i = 0; i < runs; ++i) {
        const Run run = run_once(command, argv[2], argv[3]);
        if (i == 0 || run.ms < best.ms) best = run;
    }
    std::printf("objects %llu bytes %llu requests %llu ms %.1f\n", static_cast<unsigned long long>(best.objects),
                static_cast<unsigned long long>(best.bytes), static_cast<unsigned long long>(best.requests), best.ms);
    return 0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int write(int argc, char** argv) {
    if (argc < 5) throw std::runtime_error("write BUCKET PREFIX COUNT [CONNECTIONS]");
    const std::string bucket = argv[2];
    const std::string prefix = argv[3];
    const int count = std::max(1, std::atoi(argv[4]));
    const int connections = argc > 5 ? std::max(1, std::atoi(argv[5])) : 8;
    const auto start = std::chrono::steady_clock::now();
    const std::unique_ptr<s3::Client> client = open_client(static_cast<std::uint32_t>(connections));
    constexpr int kBatch = 32;
    std::vector<s3::EndingChange> completions;
    for (int first = 0; first < count; first += kBatch) {
        std::vector<s3::StagedPart> batch;
        for (int i = first; i < std::min(count, first + kBatch); ++i)
            batch.push_back(s3::StagedPart{bucket, prefix + std::to_string(i), std::string(1024, 'x'), {}, {}});
        client->stage_parts(batch);
        for (s3::StagedPart& part : batch) {
            s3::EndingChange completion;
            completion.kind = s3::EndingChange::Kind::kComplete;
            completion.bucket = bucket;
            completion.key = std::move(part.key);
            completion.upload_id = std::move(*part.upload_id);
            completion.part_etag = std::move(part.part_etag);
            completions.push_back(std::move(completion));
        }
    }
    const double staging = ms_since(start);
    client->end_changes(completions);
    for (const s3::EndingChange& completion : completions)
        if (completion.failure) std::rethrow_exception(completion.failure);
    const double total = ms_since(start);
    std::printf("objects %d requests %llu ms %.1f staging %.1f completing %.1f\n", count,
                static_cast<unsigned long long>(client->stats().requests), total, staging, total - staging);
    return 0;
}

// Every unfinished upload aborted and every object removed, side by side.
int clean(int argc, char** argv) {
    if (argc < 3) throw std::runtime_error("clean BUCKET [PREFIX]");
    const std::string bucket = argv[2];
    const std::string prefix = argc > 3 ? argv[3] : "";
    const std::unique_ptr<s3::Client> client = open_client();
    const std::vector<s3::PendingUpload> uploads = client->list_uploads(bucket, prefix);
    std::vector<s3::EndingChange> changes;
    for (const s3::PendingUpload& upload : uploads) {
        s3::EndingChange abort;
        abort.kind = s3::EndingChange::Kind::kAbort;
        abort.bucket = bucket;
        abort.key = upload.key;
        abort.upload_id = upload.upload_id;
        changes.push_back(std::move(abort));
    }
    const std::vector<s3::ListedObject> listed = list_all(*client, bucket, prefix);
    for (const s3::ListedObject& object : listed) {
        s3::EndingChange removal;
        removal.bucket = bucket;
        removal.key = object.key;
        changes.push_back(std::move(removal));
    }
    client->end_changes(changes);
    for (const s3::EndingChange& change : changes)
        if (change.failure) std::rethrow_exception(change.failure);
    std::printf("uploads aborted %zu objects removed %zu\n", uploads.size(), listed.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "list" || command == "get") return measure(command, argc, argv);
        if (command == "write") return write(argc, argv);
        if (command == "clean") return clean(argc, argv);
        std::cerr << "usage: ostrel_s3_bench_client list|get BUCKET PREFIX [RUNS] | write BUCKET PREFIX COUNT "
                     "[CONNECTIONS] | clean BUCKET [PREFIX]\n";
        return 2;
    } catch (const ostrel::s3::S3Error& e) {
        std::cerr << ostrel::unpack_sqlstate(e.sqlstate()) << ": " << e.message() << " (" << e.detail().value_or("")
                  << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    return 1;
}
