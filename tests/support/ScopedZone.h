// SPDX-License-Identifier: MIT
// Sets TZ and calls tzset() for one scope, as a host that changes its zone
// does; restores the previous zone at the end.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class ScopedZone {
public:
    explicit ScopedZone(const char* zone)
    {
        const char* previous = std::getenv("TZ");
        m_had = previous != nullptr;
        m_saved = m_had ? previous : "";
        Set(zone);
    }
    ~ScopedZone()
    {
        if (m_had) {
            setenv("TZ", m_saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

    // Changes the zone again within the scope.
    static void Set(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool m_had = false;
    std::string m_saved;
};

// Central European rules written out, so that no zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
