#include <windows.h>

#include <wincrypt.h>

#include <initializer_list>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/net/system_roots.hpp"

namespace tovrel {

int load_system_roots(SSL_CTX* ctx) {
    // OpenSSL's own default folder is under its build prefix, which means nothing here;
    // what SSL_CERT_FILE names still counts.
    SSL_CTX_set_default_verify_paths(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    // The user's stores and the machine's, each opened by name (the system store by name
    // alone may leave the user's additions out).
    const DWORD places[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
    for (const DWORD place : places)
        for (const wchar_t* name : {L"ROOT", L"CA"}) {
            HCERTSTORE system = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                              place | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
            if (!system) continue;
            for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(system, c)) != nullptr;) {
                const unsigned char* der = c->pbCertEncoded;
                X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
                if (!x) continue;  // a certificate OpenSSL cannot read is skipped, not trusted
                if (X509_STORE_add_cert(store, x) == 1) ++added;
                X509_free(x);
            }
            CertCloseStore(system, 0);
        }
    ERR_clear_error();  // duplicates between the stores leave errors behind
    return added;
}

}  // namespace tovrel
