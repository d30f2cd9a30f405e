"""What the Python tests and benchmarks share, written once: quillo-server on
a free loopback port (server), a private nginx (nginx), free ports and
waiting for them (ports), throwaway certificates (certs), and the runner
that cleans up on SIGTERM (runner).

The repository's root is the one place Python imports from: the tests and
benchmarks run as modules from there (`python3 -m tests.e2e.chat_session`,
`python3 -m bench.server.bench`; ctest sets PYTHONPATH to the root), and
import this package as

    from tests.harness import server, nginx
"""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
