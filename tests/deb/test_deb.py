"""The Debian package as built by scripts/package.sh: control fields and dependencies,
where the library sits (the add-on folder Regina really searches), what the library
and the documentation look like, and that the library loads from an unpacked copy.

Nothing is installed: the .deb is unpacked with dpkg-deb -x into a temporary folder
and Regina is pointed at it with REGINA_ADDON_DIR.

    VELKOX_PACKAGE_BUILD_DIR=build-package python3 -m unittest -v test_deb
"""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
MANPAGE = '/usr/share/man/man7/velkox.7.gz'
# The package's summary, also the NAME line of its manual page.
SUMMARY = 'POP3 and SMTP mail client functions for Regina REXX scripts'


def cache_value(build, name):
    with open(os.path.join(build, 'CMakeCache.txt')) as f:
        for line in f:
            m = re.match(re.escape(name) + r':[A-Z]+=(.*)$', line.rstrip('\n'))
            if m:
                return m.group(1)
    raise RuntimeError(f'{name} is not in {build}/CMakeCache.txt')


def output(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get('VELKOX_PACKAGE_BUILD_DIR')
        if not build:
            raise RuntimeError('VELKOX_PACKAGE_BUILD_DIR is not set (the folder scripts/package.sh builds in)')
        debs = glob.glob(os.path.join(build, 'velkox_*.deb'))
        if len(debs) != 1:
            raise RuntimeError(f'expected one velkox_*.deb in {build}, found {debs}')
        cls.deb = debs[0]
        cls.version = cache_value(build, 'CMAKE_PROJECT_VERSION')
        cls.addon_dir = cache_value(build, 'REGINA_BUILTIN_ADDON_DIR')
        cls.root = tempfile.mkdtemp(prefix='velkox-deb-')
        subprocess.run(['dpkg-deb', '-x', cls.deb, cls.root], check=True)
        cls.unpacked_addon_dir = cls.root + cls.addon_dir
        cls.library = os.path.join(cls.unpacked_addon_dir, 'libvelkox.so')
        # (mode, owner, path) of every entry, paths without the leading '.'
        cls.entries = []
        for line in output('dpkg-deb', '-c', cls.deb).splitlines():
            fields = line.split()
            cls.entries.append((fields[0], fields[1], fields[5][1:]))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return output('dpkg-deb', '-f', self.deb, name).strip()

    def test_control_fields_name_the_package_and_its_version(self):
        self.assertEqual(self.field('Package'), 'velkox')
        self.assertEqual(self.field('Version'), self.version)
        description = self.field('Description').splitlines()
        self.assertEqual(description[0], SUMMARY)
        self.assertIn('SMTP', ' '.join(description[1:]))
        self.assertEqual(self.field('Architecture'), output('dpkg', '--print-architecture').strip())
        self.assertEqual(os.path.basename(self.deb),
                         f'velkox_{self.version}_{self.field("Architecture")}.deb')

    def test_depends_covers_every_library_it_links_against(self):
        depends = self.field('Depends')
        names = {re.sub(r'\s*\(.*\)', '', d).strip() for d in depends.split(',')}
        needed = re.findall(r'\(NEEDED\)\s+Shared library: \[(.+?)\]', output('readelf', '-d', self.library))
        self.assertIn('libregina.so.3', needed)
        self.assertIn('libc.so.6', needed)
        multiarch = output('gcc', '-print-multiarch').strip()
        for soname in needed:
            with self.subTest(soname=soname):
                owners = output('dpkg', '-S', f'*/{multiarch}/{soname}')
                package = owners.splitlines()[0].split(':')[0]
                self.assertIn(package, names, f'{soname} comes from {package}; Depends: {depends}')
        # Regina searches the add-on folder of its own version only.
        regina = os.path.basename(self.addon_dir)
        major, minor = regina.split('.')[:2]
        self.assertIn(f'libregina3 (>= {regina})', depends)
        self.assertIn(f'libregina3 (<< {major}.{int(minor) + 1}~)', depends)

    def test_library_sits_in_the_add_on_folder_that_regina_searches(self):
        # Which folder Regina really tries, seen through the loader's trace of a
        # package that does not exist.
        probe = f'velkoxprobe{os.getpid()}'
        with tempfile.TemporaryDirectory(prefix='velkox-probe-') as tmp:
            script = os.path.join(tmp, 'probe.rexx')
            with open(script, 'w') as f:
                f.write(f"say RxFuncAdd('Probe', '{probe}', 'PROBE')\n")
            env = {k: v for k, v in os.environ.items() if k not in ('REGINA_ADDON_DIR', 'LD_LIBRARY_PATH')}
            env['LD_DEBUG'] = 'files'
            run = subprocess.run(['/usr/bin/regina', script], capture_output=True, text=True, env=env, cwd=tmp)
        tried = re.findall(r'file=(/\S*)/lib' + probe + r'\.so \[0\];', run.stderr)
        self.assertEqual(run.stdout.strip(), '40', run.stderr[-2000:])
        self.assertTrue(tried, 'Regina tried no add-on folder:\n' + run.stderr[-2000:])
        self.assertEqual(tried[0], self.addon_dir)
        libraries = [(mode, owner, path) for mode, owner, path in self.entries if path.endswith('.so')]
        self.assertEqual(libraries, [('-rw-r--r--', 'root/root', self.addon_dir + '/libvelkox.so')])

    def test_library_is_stripped(self):
        sections = re.findall(r'\]\s+(\.\S+)', output('readelf', '-S', '-W', self.library))
        self.assertIn('.dynsym', sections)
        for unwanted in ('.symtab', '.comment'):
            self.assertNotIn(unwanted, sections)
        self.assertEqual([s for s in sections if s.startswith('.debug')], [])

    def test_documentation_copyright_and_changelog_under_usr_share_doc(self):
        doc = '/usr/share/doc/velkox/'
        files = {path for mode, owner, path in self.entries if not mode.startswith('d')}
        self.assertTrue(all(path.startswith('/usr/') for _, _, path in self.entries), self.entries)
        expected_docs = ['README.md'] + [os.path.relpath(p, SOURCE_DIR) for p in
                                         sorted(glob.glob(os.path.join(SOURCE_DIR, 'docs', '*')) +
                                                glob.glob(os.path.join(SOURCE_DIR, 'examples', '*')))]
        self.assertEqual(files, {self.addon_dir + '/libvelkox.so', doc + 'copyright', doc + 'changelog.gz',
                                 MANPAGE} | {doc + name for name in expected_docs})
        for name in expected_docs:
            with self.subTest(name=name):
                with open(os.path.join(SOURCE_DIR, name), 'rb') as source, \
                        open(self.root + doc + name, 'rb') as packaged:
                    self.assertEqual(packaged.read(), source.read())
        self.assertTrue(all(mode == '-rw-r--r--' and owner == 'root/root'
                            for mode, owner, path in self.entries if path.startswith(doc)
                            and not mode.startswith('d')))
        with open(self.root + doc + 'copyright') as f:
            copyright = f.read()
        self.assertIn('\nCopyright: 2026 The velkox developers\n', copyright)
        self.assertIn('\nLicense: Expat\n Permission is hereby granted, free of charge,', copyright)
        with gzip.open(self.root + doc + 'changelog.gz', 'rt') as f:
            changelog = f.read()
        parsed = output('dpkg-parsechangelog', '-l', '-', '--all', '--format', 'rfc822', input=changelog)
        versions = re.findall(r'^Version: (\S+)$', parsed, re.M)
        self.assertEqual(versions[0], self.version)
        with open(os.path.join(SOURCE_DIR, 'CHANGELOG.md')) as f:
            # A section of the next version, not yet dated, stays out of the package.
            self.assertEqual(versions, re.findall(r'^## (\S+) \((?!unreleased\))', f.read(), re.M))

    def test_maintainer_is_the_project(self):
        maintainer = self.field('Maintainer')
        self.assertRegex(maintainer, r'^velkox developers <velkox@[a-z0-9.-]+\.[a-z]+>$')
        for placeholder in ('example.', 'unknown', 'localhost', 'invalid'):
            self.assertNotIn(placeholder, maintainer)

    def test_manual_page_renders_without_warnings(self):
        self.assertIn(('-rw-r--r--', 'root/root', MANPAGE), self.entries)
        page = self.root + MANPAGE
        with gzip.open(page, 'rt') as f:
            self.assertRegex(f.readline() + f.readline(), r'\n\.TH "velkox" "7" ')
        # As lintian runs man on it, at a fixed width: groff's warnings go to stderr.
        env = dict(os.environ, MANWIDTH='80', LC_ALL='C.UTF-8')
        run = subprocess.run(['man', '--warnings', '-E', 'UTF-8', '-l', '-Tutf8', '-Z', page],
                             capture_output=True, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b'')
        text = subprocess.run(['man', '-l', page], capture_output=True, text=True, env=env, check=True).stdout
        self.assertRegex(text, r'NAME\n +velkox - ' + re.escape(SUMMARY) + r'\n')
        # Nothing hyphenated: an error text broken at a line end reads back whole
        # when the lines are joined, with no hyphen groff added (U+2010).
        self.assertNotIn('\u2010', text)
        for function in ('VelkoConnect', 'VelkoOption', 'VelkoAppendFile', 'VelkoLock', 'VelkoVersion'):
            with self.subTest(function=function):
                # each function has a section of its own, its heading at the margin
                self.assertRegex(text, r'\n' + function + r'\n')
        self.assertIn('CONNECTTIMEOUT', text)
        self.assertNotIn('<#', text, 'links inside the page are shown as their text only')
        # whatis and apropos read the NAME section
        self.assertEqual(output('lexgrog', page).strip(),
                         f'{page}: "velkox - {SUMMARY}"')

    def test_unpacked_library_loads_and_hands_back_its_version(self):
        env = {k: v for k, v in os.environ.items() if k != 'LD_LIBRARY_PATH'}
        env['REGINA_ADDON_DIR'] = self.unpacked_addon_dir
        with tempfile.TemporaryDirectory(prefix='velkox-load-') as tmp:
            script = os.path.join(tmp, 'load.rexx')
            with open(script, 'w') as f:
                f.write(LOAD_SCRIPT)
            run = subprocess.run(['/usr/bin/regina', script], capture_output=True, text=True, env=env, cwd=tmp)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines(), [f'version {self.version}', f'loaded {self.library}'])


# Loads velkox, says its version and the file the process mapped.
LOAD_SCRIPT = """\
if RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER') \\= 0 then exit 1
if VelkoRegister() \\= 1 then exit 2
say 'version' VelkoVersion()
maps = '/proc/self/maps'
do forever
  line = linein(maps)
  if stream(maps, 'S') \\= 'READY' then exit 3
  if pos('libvelkox.so', line) > 0 then leave
end
say 'loaded' word(line, words(line))
"""


if __name__ == '__main__':
    unittest.main()
