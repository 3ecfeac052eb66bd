// SPDX-License-Identifier: MIT
// Certificates for https tests, made with the openssl program once per test
// program: a test CA, and server keys with certificates from it for
// "localhost" (good), expired, for another host name and for the address
// 127.0.0.1, one from a CA that nothing trusts, and a client's certificate from the test CA, with
// its key also encrypted (PKCS#8, and the older PEM form) with kKeyPassphrase. Also a folder that
// can stand in for the system trust store, /etc/ssl/certs, holding the test CA alone.
#pragma once

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

struct ServerCertificate {
    std::string certificate;  // PEM file
    std::string key;          // PEM file
};

class TestCertificates {
public:
    // The same set for the whole program, made on the first call.
    static const TestCertificates& Made()
    {
        static const std::unique_ptr<TestCertificates> made = Make();
        return *made;
    }
    bool Ok() const { return m_ok; }
    const std::string& Why() const { return m_why; }  // what openssl said when not Ok()

    ServerCertificate good;
    ServerCertificate expired;
    ServerCertificate otherHost;  // for "other.test"
    ServerCertificate otherCa;    // for "localhost", from an untrusted CA
    ServerCertificate client;     // a client's, from the test CA
    ServerCertificate loopback;   // for the address 127.0.0.1, from the test CA
    std::string caCertificate;
    std::string untrustedCaCertificate;  // the CA of otherCa
    std::string trustStore;              // a folder in the layout of /etc/ssl/certs
    // The client's key, encrypted.
    static constexpr const char* kKeyPassphrase = "correct horse battery staple";
    std::string encryptedClientKey;             // "ENCRYPTED PRIVATE KEY"
    std::string encryptedTraditionalClientKey;  // "EC PRIVATE KEY", Proc-Type: 4,ENCRYPTED

private:
    TestCertificates() : m_directory("tamsu_certs", 0711) {}

    static std::unique_ptr<TestCertificates> Make()
    {
        std::unique_ptr<TestCertificates> made(new TestCertificates);
        made->m_ok = made->Generate();
        return made;
    }

    bool Run(const std::vector<std::string>& args)
    {
        const std::string output = m_directory.File("openssl.txt");
        const int status = RunProgram(args, output, std::chrono::seconds(30));
        if (ExitCodeOf(status) != 0) {
            m_why = ReadFile(output);
            return false;
        }
        return true;
    }

    // P-256 keys: generated in milliseconds, unlike RSA.
    bool Authority(const std::string& name)
    {
        return Run({"openssl",
                    "req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-keyout",
                    File(name + ".key"),
                    "-out",
                    File(name + ".crt"),
                    "-subj",
                    "/CN=TamsuNetLog test " + name,
                    "-days",
                    "30",
                    "-addext",
                    "basicConstraints=critical,CA:TRUE",
                    "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // days -1 ends the validity a day before it begins: expired now.
    // host is a name, or "IP:" and an address.
    bool Server(const std::string& name, const std::string& host, const std::string& ca, int days,
                ServerCertificate& out)
    {
        out.certificate = File(name + ".crt");
        out.key = File(name + ".key");
        const bool address = host.compare(0, 3, "IP:") == 0;
        std::ofstream(File(name + ".ext"))
            << "subjectAltName=" << (address ? host : "DNS:" + host) << "\n";
        return Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", out.key, "-out", File(name + ".csr"), "-subj",
                    "/CN=" + (address ? host.substr(3) : host)}) &&
               Run({"openssl", "x509", "-req", "-in", File(name + ".csr"), "-CA", File(ca + ".crt"),
                    "-CAkey", File(ca + ".key"), "-CAcreateserial", "-out", out.certificate,
                    "-days", std::to_string(days), "-extfile", File(name + ".ext")});
    }

    bool TrustStore()
    {
        trustStore = File("trust");
        std::ofstream(File("trust/ca-certificates.crt"), std::ios::binary)
            << ReadFile(caCertificate);
        return Run({"openssl", "rehash", trustStore});
    }

    bool EncryptedKeys()
    {
        encryptedClientKey = File("client-pkcs8.key");
        encryptedTraditionalClientKey = File("client-traditional.key");
        const std::string pass = std::string("pass:") + kKeyPassphrase;
        return Run({"openssl", "pkey", "-in", client.key, "-aes-256-cbc", "-passout", pass, "-out",
                    encryptedClientKey}) &&
               Run({"openssl", "pkey", "-in", client.key, "-traditional", "-aes-256-cbc",
                    "-passout", pass, "-out", encryptedTraditionalClientKey});
    }

    bool Generate()
    {
        caCertificate = File("ca.crt");
        untrustedCaCertificate = File("untrusted-ca.crt");
        return Authority("ca") && Authority("untrusted-ca") &&
               Server("good", "localhost", "ca", 30, good) &&
               Server("expired", "localhost", "ca", -1, expired) &&
               Server("other-host", "other.test", "ca", 30, otherHost) &&
               Server("other-ca", "localhost", "untrusted-ca", 30, otherCa) &&
               Server("client", "netlog-host.test", "ca", 30, client) &&
               Server("loopback", "IP:127.0.0.1", "ca", 30, loopback) && EncryptedKeys() &&
               std::filesystem::create_directory(File("trust")) && TrustStore();
    }

    std::string File(const std::string& name) const { return m_directory.File(name); }

    TempDirectory m_directory;
    bool m_ok = false;
    std::string m_why;
};
