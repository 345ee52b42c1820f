"""Figures of the long reliability runs (scripts/reliability.sh), kept as JSON.

    from figures import machine, write_figures
    write_figures(path, {'cycles': 10000, ...})   # adds the date and the machine

machine() describes where the figures were taken: CPU, cores, memory, kernel,
Debian release, and the load average at that moment (the test machines are
shared: a busy machine makes runs slower, not the figures wrong).
"""

import datetime
import json
import os
import platform


def _first(path, prefix):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(prefix):
                    return line.split(':', 1)[1].strip()
    except OSError:
        pass
    return '?'


def machine():
    try:
        with open('/etc/debian_version') as f:
            debian = f.read().strip()
    except OSError:
        debian = '?'
    memory_kb = _first('/proc/meminfo', 'MemTotal')
    return {
        'cpu': _first('/proc/cpuinfo', 'model name'),
        'cores': os.cpu_count(),
        'memory': memory_kb,
        'kernel': platform.release(),
        'debian': debian,
        'load': ' '.join('%.2f' % x for x in os.getloadavg()),
    }


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')


def write_figures(path, figures):
    data = dict(figures)
    data.setdefault('date', now())
    data.setdefault('machine', machine())
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, 'w') as f:
        json.dump(data, f, indent=1)
    return data
