"""What the resolver makes of real repositories, end to end: rich (boolean) requirements, file
requirements and several architectures of one name. Each case is a real update in a
throwaway device: packages built by rpmbuild, indexed by createrepo_c, installed by rpm.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from updatecase import INSTALLED, UpdateCase  # noqa: E402

UPDATER = dict(name="updater", **INSTALLED["updater"])

# case -> packages of the device (entered into its rpm database) and of the repository,
# as build arguments; every package is signed by the trusted key
CASES = {
    # One installed package requires a rich expression that no name provides as such, the
    # update requires another: the first alternative that the repository offers is pulled.
    "rich": dict(
        installed=[UPDATER, dict(name="app", version="1.0"),
                   dict(name="tool", version="1.0", requires=["(app >= 1.0 or busybox)"])],
        repository=[dict(name="app", version="2.0", requires=["(liba or libb)"]),
                    dict(name="liba", version="1.0"), dict(name="libb", version="1.0")]),
    # The update requires a program of an installed package (found in rpm's file index, so the
    # other package that lists it is not pulled) and one that only a package new to the device
    # has (named in the primary list).
    "files": dict(
        installed=[UPDATER, dict(name="app", version="1.0"),
                   dict(name="shell", version="1.0", files={"/usr/bin/test-shell": "#!/bin/true\n"})],
        repository=[dict(name="app", version="2.0", requires=["/usr/bin/test-shell", "/usr/bin/test-helper"]),
                    dict(name="helper", version="1.0", files={"/usr/bin/test-helper": "#!/bin/true\n"}),
                    dict(name="other-shell", version="1.0", files={"/usr/bin/test-shell": "#!/bin/true\n"})]),
    # The x86_64 app gets the x86_64 update, not the higher i686 build; of the two builds of
    # the add-on new to the device (the configuration pulls it) the machine's own is taken.
    "multilib": dict(
        installed=[UPDATER, dict(name="app", version="1.0", arch="x86_64")],
        repository=[dict(name="app", version="2.0", arch="i686"), dict(name="app", version="1.5", arch="x86_64"),
                    dict(name="addon-new", version="1.0", arch="i686"),
                    dict(name="addon-new", version="1.0", arch="x86_64")]),
}


class Fixtures:
    """The key, and per case a signed repository and a device database, built once."""

    def __init__(self, work):
        key = rpmfixtures.make_key(os.path.join(work, "key"))
        self.repos = {}
        self.rpmdbs = {}
        for case, packages in CASES.items():
            built = {}
            for side in ("installed", "repository"):
                built[side] = []
                for args in packages[side]:
                    args = dict(args)
                    name = args.pop("name")
                    path = rpmfixtures.build_rpm(os.path.join(work, case, side), name, **args)
                    rpmfixtures.sign_rpm(path, key)
                    built[side].append(path)
            self.repos[case] = os.path.join(work, case, "repo")
            rpmfixtures.make_repo(self.repos[case], built["repository"], key=key)
            self.rpmdbs[case] = os.path.join(work, case, "rpmdb")
            rpmfixtures.make_rpmdb(self.rpmdbs[case], built["installed"], keys=[key])
        key.close()


class Resolution(UpdateCase):
    FIXTURES = Fixtures
    WORK_PREFIX = "updater-resolution-test."

    @staticmethod
    def packages(dev):
        r = dev.run(["/usr/bin/rpm", "-qa", "--qf", "%{NAME}-%{VERSION}.%{ARCH}\\n"])
        return sorted(line for line in r.stdout.splitlines() if not line.startswith("gpg-pubkey-"))

    def test_real_updates(self):
        # (case, records in this order, packages installed afterwards)
        cases = [
            ("rich", ["INFO: --- 2 UPDATE(S) ---", "INFO: \tapp-2.0-1.noarch.rpm", "INFO: \tliba-1.0-1.noarch.rpm"],
             ["app-2.0.noarch", "liba-1.0.noarch", "tool-1.0.noarch", "updater-1.8.2.noarch"]),
            ("files", ["INFO: --- 2 UPDATE(S) ---", "INFO: \tapp-2.0-1.noarch.rpm", "INFO: \thelper-1.0-1.noarch.rpm"],
             ["app-2.0.noarch", "helper-1.0.noarch", "shell-1.0.noarch", "updater-1.8.2.noarch"]),
            ("multilib", ["INFO: --- 2 UPDATE(S) ---", "INFO: \taddon-new-1.0-1.x86_64.rpm",
                          "INFO: \tapp-1.5-1.x86_64.rpm", "INFO: pass 1: all but add-ons", "INFO: pass 2: add-ons"],
             ["addon-new-1.0.x86_64", "app-1.5.x86_64", "updater-1.8.2.noarch"]),
        ]
        for case, records, installed in cases:
            with self.subTest(case=case):
                dev = self.device(case, rpmdb=self.fx.rpmdbs[case])
                r = self.updater(dev)
                self.assertExit(r, 0)
                self.assertRecordsInOrder(r, records + ["INFO: packages installed OK", "INFO: --- EXIT OK ---"])
                self.assertNoRecord(r, "ERROR: cannot update")
                self.assertEqual(self.packages(dev), installed)
                self.assertEqual(self.update_state(dev), "COMPLETE\n")
                self.assertRebooted(dev)
                dev.close()


if __name__ == "__main__":
    unittest.main()
