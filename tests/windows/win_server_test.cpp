// The server's Windows files under Wine: its certificate files, under a Thai folder, are
// watched through their stamps (a renewal is taken, an unchanged file is not read again, a
// broken renewal keeps the certificate in use), and the loops' CPU time is measured.
#include <gtest/gtest.h>

// Asio's headers bring Winsock before windows.h; OpenSSL's come after wincrypt.h's macros.
#include "server/app/thread_cpu.hpp"
#include "server/tls/certificate_store.hpp"

#include <windows.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tovrel {
namespace {

namespace fs = std::filesystem;

// A new P-256 key and a self-signed certificate for `name`, as PEM files.
void write_certificate(const fs::path& cert_file, const fs::path& key_file, const std::string& name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    ASSERT_TRUE(cert);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    FILE* c = _wfopen(cert_file.c_str(), L"wb");
    ASSERT_TRUE(c);
    PEM_write_X509(c, cert.get());
    std::fclose(c);
    FILE* k = _wfopen(key_file.c_str(), L"wb");
    ASSERT_TRUE(k);
    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
}

fs::path thai_folder() {
    wchar_t tmp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, tmp);
    return fs::path(tmp) / (L"tovrel-" + std::to_wstring(GetCurrentProcessId())) / fs::path(u8"ใบรับรอง");
}

TEST(WinServerCertificate, RenewalsAreSeenThroughTheFileStamps) {
    const fs::path dir = thai_folder();
    fs::create_directories(dir);
    const fs::path cert = dir / u8"เซิร์ฟเวอร์.pem", key = dir / u8"กุญแจ.key";
    write_certificate(cert, key, "first");
    std::vector<std::string> log;
    CertificateStore store(cert, key, [&](std::string_view line) { log.emplace_back(line); });
    const auto first = store.current();
    EXPECT_FALSE(store.reload_if_changed()) << "unchanged files read again";

    write_certificate(cert, key, "second");
    EXPECT_TRUE(store.reload_if_changed()) << "the renewal was not seen";
    const auto second = store.current();
    EXPECT_NE(second, first);
    EXPECT_FALSE(store.reload_if_changed());

    // A certificate whose key is not beside it: the one in use stays.
    const fs::path other_key = dir / "other.key";
    write_certificate(cert, other_key, "third");
    EXPECT_FALSE(store.reload_if_changed());
    EXPECT_EQ(store.current(), second);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("keeping the previous certificate"), std::string::npos) << log.back();

    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
}

TEST(WinServerLoops, ThreadCpuTimeFollowsTheThreadAndEndsWithIt) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    const auto clock = thread_cpu_clock(busy);
    ASSERT_TRUE(clock);
    Sleep(300);
    const auto spent = thread_cpu_seconds(*clock);
    ASSERT_TRUE(spent);
    EXPECT_GT(*spent, 0.1) << "a spinning thread's CPU time";
    EXPECT_LT(*spent, 1.0);
    stop = true;
    WaitForSingleObject(reinterpret_cast<HANDLE>(*clock), INFINITE);
    EXPECT_FALSE(thread_cpu_seconds(*clock)) << "an ended thread still measured";
    busy.join();
}

}  // namespace
}  // namespace tovrel
