// TLS trust on Windows: the ROOT and CA system stores (a private CA added to the user's
// ROOT store becomes trusted) and SSL_CERT_FILE beside them.
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/net/system_roots.hpp"

namespace tovrel {
namespace {

// A self-signed CA certificate made here, never seen by the system before.
std::unique_ptr<X509, decltype(&X509_free)> make_ca(const char* name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(GetTickCount64() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(x, n);
    // Windows keeps only CAs in ROOT: say this is one.
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}, std::pair{NID_subject_key_identifier, "hash"}}) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(x, key, EVP_sha256());
    EVP_PKEY_free(key);
    return {x, &X509_free};
}

bool trusted(SSL_CTX* ctx, X509* cert) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (c && X509_cmp(c, cert) == 0) return true;
    }
    return false;
}

std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> fresh_context() {
    return {SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
}

TEST(WindowsTrust, SystemStoresAndCertFileBothCount) {
    _wputenv_s(L"SSL_CERT_FILE", L"");  // OpenSSL reads the C runtime's copy
    auto ca = make_ca("Tovrel store test CA");
    std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(ca.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_X509(ca.get(), &p);

    {
        auto ctx = fresh_context();
        EXPECT_GT(load_system_roots(ctx.get()), 0) << "no roots from the system stores";
        EXPECT_FALSE(trusted(ctx.get(), ca.get()));
    }

    // Added and removed as another program would, each with the store closed afterwards.
    auto user_root = [] {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    };
    HCERTSTORE root = user_root();
    ASSERT_TRUE(root);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);
    {
        auto ctx = fresh_context();
        load_system_roots(ctx.get());
        EXPECT_TRUE(trusted(ctx.get(), ca.get())) << "a CA in the user's ROOT store is not trusted";
    }
    // Tidy up (Wine 8 keeps the certificate in the process's view all the same).
    root = user_root();
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine,
                                                          nullptr))
        CertDeleteCertificateFromStore(found);  // frees `found` too
    CertFreeCertificateContext(mine);
    CertCloseStore(root, 0);

    // SSL_CERT_FILE adds its CAs to the stores' (a Windows path, as Windows programs get it).
    auto file_ca = make_ca("Tovrel file test CA");
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
    const std::filesystem::path pem = std::filesystem::path(tmp) / L"tovrel-test-ca.pem";
    FILE* f = _wfopen(pem.c_str(), L"wb");
    ASSERT_TRUE(f);
    PEM_write_X509(f, file_ca.get());
    std::fclose(f);
    _wputenv_s(L"SSL_CERT_FILE", pem.c_str());
    {
        auto ctx = fresh_context();
        EXPECT_GT(load_system_roots(ctx.get()), 0);
        EXPECT_TRUE(trusted(ctx.get(), file_ca.get()));
    }
    _wputenv_s(L"SSL_CERT_FILE", L"");
    std::filesystem::remove(pem);
}

}  // namespace
}  // namespace tovrel
