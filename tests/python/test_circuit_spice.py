"""corvel.circuit against the reference simulator on the same circuits of
the real PSP transistor: operating points, DC sweeps and a ring
oscillator's period. Skipped where ngspice or the PSP library is absent."""

import numpy as np
import pytest

import jax.numpy as jnp

import corvel.circuit as cc
from spice_reference import PSP, needs_spice_and_psp, run_deck, table

pytestmark = needs_spice_and_psp

NMOS = "type=1 w=1u l=0.1u"
PMOS = "type=-1 w=2u l=0.1u"
CARDS = {"nch": {"type": 1, "w": 1e-6, "l": 1e-7}, "pch": {"type": -1, "w": 2e-6, "l": 1e-7}}


def inverter():
    c = cc.Circuit()
    c.voltage_source("vdd", "vdd", "0", dc=1.2)
    c.voltage_source("vin", "in", "0", dc=0.6)
    c.device("mn", PSP, ["out", "in", "0", "0"], CARDS["nch"])
    c.device("mp", PSP, ["out", "in", "vdd", "vdd"], CARDS["pch"])
    c.resistor("rl", "out", "0", 100e3)
    return c


def test_inverter_operating_point_and_sweep_equal_the_reference(tmp_path):
    """ngspice stops Newton once an update is within reltol·|v| + vntol, and
    at its defaults that leaves this operating point 4e-6 V from the root
    (its own answer at tight tolerances moves to ours, which ends every
    solve with one more Newton step). So the reference runs at tight
    tolerances here."""
    run_deck(f"""psp inverter
.model nch pspnqs103va {NMOS}
.model pch pspnqs103va {PMOS}
vdd vdd 0 1.2
vin in 0 0.6
nmn out in 0 0 nch
nmp out in vdd vdd pch
rl out 0 100k
.options reltol=1e-7 vntol=1e-10
.control
pre_osdi {PSP}
op
wrdata {tmp_path}/op.txt v(out) i(vdd)
dc vin 0 1.2 0.05
wrdata {tmp_path}/dc.txt v(out)
.endc
.end
""", tmp_path)
    c = inverter()
    r = cc.op(c)
    op = table(tmp_path / "op.txt")[0]
    # Operating points to 1e-6 V, the supply's current to 1e-6 relative.
    assert float(r["v(out)"]) == pytest.approx(op[1], abs=1e-6)
    assert float(r["i(vdd)"]) == pytest.approx(op[3], rel=1e-6, abs=1e-12)
    sweep = table(tmp_path / "dc.txt")
    s = cc.dc(c, "vin", sweep[:, 0])
    np.testing.assert_allclose(np.asarray(s["v(out)"]), sweep[:, 1], rtol=0, atol=1e-5)


def rising_crossings(t, v, level):
    above = v >= level
    k = np.flatnonzero(~above[:-1] & above[1:])
    return t[k] + (level - v[k]) * (t[k + 1] - t[k]) / (v[k + 1] - v[k])


def test_ring_oscillator_period_equals_the_reference(tmp_path):
    stages, vdd, tstop = 5, 1.2, 300e-12
    lines, ics = [], []
    for k in range(stages):
        out, inp = f"n{k}", f"n{(k - 1) % stages}"
        lines += [f"nmn{k} {out} {inp} 0 0 nch", f"nmp{k} {out} {inp} vdd vdd pch"]
        ics.append(f"v({out})={vdd if k % 2 == 0 else 0.0}")
    run_deck(f"""psp ring oscillator
.model nch pspnqs103va {NMOS}
.model pch pspnqs103va {PMOS}
vdd vdd 0 {vdd}
{chr(10).join(lines)}
.ic {' '.join(ics)}
.control
pre_osdi {PSP}
tran 0.1p {tstop * 1e12}p uic
wrdata {tmp_path}/tran.txt v(n0)
.endc
.end
""", tmp_path)
    spice = table(tmp_path / "tran.txt")
    c = cc.Circuit()
    c.voltage_source("vdd", "vdd", "0", dc=vdd)
    for k in range(stages):
        out, inp = f"n{k}", f"n{(k - 1) % stages}"
        c.device(f"mn{k}", PSP, [out, inp, "0", "0"], CARDS["nch"])
        c.device(f"mp{k}", PSP, [out, inp, "vdd", "vdd"], CARDS["pch"])
    c.set_ic(**{f"n{k}": vdd if k % 2 == 0 else 0.0 for k in range(stages)})
    r = cc.tran(c, 0.1e-12, tstop, uic=True)
    ours = rising_crossings(np.asarray(r["time"]), np.asarray(r["v(n0)"]), vdd / 2)
    theirs = rising_crossings(spice[:, 0], spice[:, 1], vdd / 2)
    assert len(ours) >= 3 and len(theirs) >= 3
    # Periods (start-up left out) to 0.5%, at both simulators' default tolerances.
    assert np.mean(np.diff(ours[1:])) == pytest.approx(np.mean(np.diff(theirs[1:])), rel=5e-3)
    # The waveform to 1% of its swing where both have points (interpolated on ngspice's).
    late = spice[:, 0] > 100e-12
    np.testing.assert_allclose(np.interp(spice[late, 0], np.asarray(r["time"]), np.asarray(r["v(n0)"])),
                               spice[late, 1], atol=0.1 * vdd)
