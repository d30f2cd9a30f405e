// Fetches one URL into one file with GetInetFile, `count` times, and prints
// the median time of one call in microseconds: the transfer's own cost,
// without process start-up. QUILLO_CAFILE, when set, stands for the client's
// CAFile setting (a private authority for an https URL).
#include "net/transfer.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s URL FILE [COUNT]\n", argv[0]);
        return 2;
    }
    const int count = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
    const QString file = QString::fromLocal8Bit(argv[2]);
    // Settings of their own, apart from a real user's.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("QuilloBench"));
    QCoreApplication::setApplicationName(QStringLiteral("fetch_once"));
    QSettings().setValue(QStringLiteral("CAFile"), qEnvironmentVariable("QUILLO_CAFILE"));
    std::vector<long long> micros;
    try {
        for (int i = 0; i < count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            quillo::net::GetInetFile(argv[1], file);
            micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    std::printf("%lld\n", micros[micros.size() / 2]);
    return 0;
}
