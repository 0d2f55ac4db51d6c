"""The installed Python package: loaded from the prefix, with the kit that was chosen.

    installed_python.py PREFIX          the simulated kit: a stream from the simulated module
    installed_python.py PREFIX system   the system's kit: it is the libusb kit, not simulated;
                                        prints the modules it finds
"""
import os
import sys
import time

import quelbrin

prefix = os.path.realpath(sys.argv[1])
system = sys.argv[2:] == ["system"]
assert os.path.realpath(quelbrin.__file__).startswith(prefix), quelbrin.__file__
with quelbrin.open() as lib:
    if system:
        assert lib.kit.name == "libusb" and lib.kit.simulated is False, lib.kit
        print(f"installed Python package: {lib.kit}, modules: {lib.present(wait=0.5)}")
        sys.exit(0)
    assert lib.kit.simulated is True, lib.kit
    deadline = time.monotonic() + 2
    while True:  # the kit reports its modules a moment after the opening
        try:
            m = lib.module(0)
            m.start()
            break
        except quelbrin.NoDeviceError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)
    samples = m.read_exactly(1, 5000, timeout=5)  # channel 1: the counter
    m.stop()
steps = {(int(b) - int(a)) & 0xFFFF for a, b in zip(samples, samples[1:])}
assert len(samples) == 5000 and steps == {1}, steps
print("installed Python package: 5000 counter samples from", os.path.dirname(quelbrin.__file__),
      "over the", lib.kit)
