// halyard-https-serve: serves one file over HTTPS on loopback until SIGINT/SIGTERM.
//   halyard-https-serve --cert PEM --key PEM --file PATH [--status N] [--port N] [--port-file F]
#include "tools/https-serve/https_server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <pthread.h>
#include <string>

int main(int argc, char** argv) {
    HalyardTools::HttpsServerOptions options;
    std::string file, portFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--cert")
            options.certificateFile = value;
        else if (flag == "--key")
            options.privateKeyFile = value;
        else if (flag == "--file")
            file = value;
        else if (flag == "--status")
            options.status = std::stoi(value);
        else if (flag == "--port")
            options.port = static_cast<uint16_t>(std::stoi(value));
        else if (flag == "--port-file")
            portFile = value;
        else if (flag == "--content-type")
            options.contentType = value;
        else {
            std::cerr << "halyard-https-serve: unknown flag " << flag << "\n";
            return 2;
        }
    }
    if (options.certificateFile.empty() || options.privateKeyFile.empty() || file.empty()) {
        std::cerr << "usage: halyard-https-serve --cert PEM --key PEM --file PATH [--status N] [--port N] "
                     "[--port-file F]\n";
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "halyard-https-serve: cannot read " << file << "\n";
        return 1;
    }
    options.body.assign(std::istreambuf_iterator<char>(in), {});
    // Blocked before the server thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        HalyardTools::HttpsServer server(options);
        server.Start();
        if (!portFile.empty()) {
            std::string tmp = portFile + ".tmp";
            std::ofstream(tmp) << server.Port() << "\n";
            std::rename(tmp.c_str(), portFile.c_str());
        }
        int received = 0;
        sigwait(&stopSignals, &received);
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "halyard-https-serve: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
