"""The SPICE deck reader: numbers and expressions, parameters and their
scopes, subcircuits and their flattened names, .if per instance, includes
and library sections along a search path, random draws, OSDI devices, bad
decks, and the command line."""

import math
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import jax

import corvel
import corvel.circuit as cc
from corvel.circuit import _expr

jax.config.update("jax_enable_x64", True)

REPO = pathlib.Path(__file__).resolve().parents[2]
DIODE = pathlib.Path(corvel.__file__).parent / "models" / "diode.osdi"


def deck(text: str, **kwargs) -> cc.Deck:
    return cc.parse(textwrap.dedent(text), **kwargs)


def values(d: cc.Deck) -> dict:
    return {e.name: e.value for e in d.circuit.elements}


@pytest.mark.parametrize("token, value", [
    ("1.5k", 1.5e3), ("10pF", 1e-11), ("1d3", 1e3), ("2MEG", 2e6), ("10mil", 254e-6), ("1F", 1e-15),
    ("4k7", 4e3), ("1e-3k", 1.0), ("1Meter", 1e-3), ("-2.5u", -2.5e-6), ("1amp", 1e-18), ("3", 3.0),
    (".5n", 0.5e-9), ("w", None), ("{x}", None),
])
def test_numbers_on_element_lines(token, value):
    assert _expr.number(token) == (pytest.approx(value, rel=1e-15) if value is not None else None)


@pytest.mark.parametrize("text, value", [
    ("1+2*3", 7), ("(-2)^3", 8), ("-2^2", -4), ("2**3", 8), ("2^-1", 0.5), ("7%3", 1), ("-7%3", -1),
    ("7\\2", 3), ("1<2 && 2<=2", 1), ("0||0", 0), ("1 != 1", 0), ("2<>3", 1), ("1==1.0", 1), ("!0", 1),
    ("1?2:3", 2), ("0?1:0?2:3", 3), ("1?(0?5:6):7", 6), ("log(exp(2))", 2), ("ln(1)", 0),
    ("log10(1000)", 3), ("int(-2.7)", -2), ("nint(2.5)", 2), ("pow(-2,3)", -8), ("pwr(-2,3)", 8),
    ("min(3,max(1,2))", 2), ("sgn(-3)", -1), ("floor(-1.5)+ceil(1.2)", 0), ("sqrt(16)+abs(-1)", 5),
    ("1pF*1k", 1e-9), ("10mil", 0.01), ("atan(1)*4", math.pi), ("tanh(0)+cosh(0)+sinh(0)", 1),
    ("sin(0)+cos(0)+tan(0)", 1), ("exp(1)", math.e), ("1/0", math.inf),
    ("gauss(1, 0.5  3)", 1),    # a missing comma: ngspice's middle argument 0, the nominal value
])
def test_expressions(text, value):
    got = _expr.evaluate(_expr.parse(text), lambda name: 0.0, _expr.Draws(0))
    assert got == pytest.approx(value, rel=1e-14)


@pytest.mark.parametrize("text", ["1+", "foo(1)", "min(1)", "(1", "1 2", "2*#3", ""])
def test_expressions_that_do_not_parse(text):
    with pytest.raises(_expr.ExprError):
        _expr.parse(text)


FEATURES = """\
Parameters, subcircuits and .if per instance
* a comment; the title is the first line
.param a=2 b={a*c} c=3   ; b refers to c, defined after it
.PARAM A=4               $ the last definition wins
.subckt cell in out params: r=1k
.param g={r*2}
rx in mid {r}
ry mid out {g}
rk out 0 {k}
.if (r > 1.5k)
rz out 0 1
.elseif (r > 500)
rz out 0 2
.else
rz out 0 3
.endif
.ends cell
.subckt top a b k=5
x1 a n cell r=2k
* a comment between a line and its continuation
+ ; and one after it
x2 n b CELL g='7' unknown=1
.ends
v1 in 0 dc 1
xt in out top
r1 out 0 '{b}'
.if (a == 4)
.op
.else
.tran 1n 10n
.endif
.end
"""


def test_parameters_subcircuits_and_if_blocks():
    d = deck(FEATURES)
    assert d.title == "Parameters, subcircuits and .if per instance"
    got = {e.name: (e.nodes, e.value) for e in d.circuit.elements}
    assert got["r1"] == (("out", "0"), 12.0)                       # b = a*c with the last a
    # Flattened as ngspice names them: nodes x1.n2, elements r.x1.r5.
    assert got["r.xt.x1.rx"] == (("in", "xt.x1.mid"), 2e3)
    assert got["r.xt.x1.ry"] == (("xt.x1.mid", "xt.n"), 4e3)       # a body .param from the default
    assert got["r.xt.x2.ry"] == (("xt.x2.mid", "out"), 7.0)        # ... overridden on the X line
    assert got["r.xt.x1.rk"][1] == 5.0                              # the caller's parameter (dynamic scope)
    assert got["r.xt.x1.rz"][1] == 1.0 and got["r.xt.x2.rz"][1] == 2.0   # .if per instance
    assert [m for m in d.messages if "unknown" in m]               # an ignored X parameter, said
    assert [a.kind for a in d.analyses] == ["op"]                  # analyses in the chosen branch


def test_an_x_line_multiplier_the_subcircuit_does_not_declare():
    # As ngspice: the subcircuit passes it to its R, C, L, G, F, I and X lines.
    d = deck("""\
        multiplier
        .subckt inner a m=1
        ri a 0 {1k/m}
        .ends
        .subckt cell a
        r1 a 0 1k
        c1 a 0 1p m=3
        l1 a b 1u
        g1 a 0 a 0 1m
        i1 a 0 1u
        x1 a inner m=1
        .ends
        x1 n cell m=2
        x2 n cell
        """)
    got = values(d)
    assert [got[f"{k}.x1.{k}1"] for k in "rclgi"] == pytest.approx([500, 2e-12, 0.5e-6, 2e-3, 2e-6])
    assert [got[f"{k}.x2.{k}1"] for k in "rclgi"] == pytest.approx([1e3, 3e-12, 1e-6, 1e-3, 1e-6])
    assert got["r.x1.x1.ri"] == 500 and got["r.x2.x1.ri"] == 1e3


def test_includes_and_library_sections_along_the_search_path(tmp_path, monkeypatch):
    (tmp_path / "deck").mkdir()
    (tmp_path / "deck" / "sub").mkdir()
    (tmp_path / "deck" / "sub" / "part.inc").write_text("r2 a 0 2\n.include other.inc\n")
    (tmp_path / "deck" / "sub" / "other.inc").write_text("r3 a 0 3\n")
    (tmp_path / "libs").mkdir()
    (tmp_path / "libs" / "models.lib").write_text(textwrap.dedent("""\
        * a library
        .lib base
        .param rv=10
        .endl base
        .LIB typ
        .lib models.lib base
        r4 a 0 {rv}
        .endl
        .lib fast
        r4 a 0 1
        .endl
        """))
    (tmp_path / "env").mkdir()
    (tmp_path / "env" / "more.inc").write_text("r5 a 0 5\n")
    text = "includes\nv1 a 0 1\n.include sub/part.inc\n.lib models.lib typ\n.include more.inc\n.op\n"
    (tmp_path / "deck" / "top.cir").write_text(text)
    monkeypatch.setenv("CORVEL_SPICE_PATH", str(tmp_path / "env"))
    d = cc.read(tmp_path / "deck" / "top.cir", path=[tmp_path / "libs"])
    assert {k: v for k, v in values(d).items() if k != "v1"} == {"r2": 2, "r3": 3, "r4": 10, "r5": 5}
    # Without the search path the library is not found, and the error says where it looked.
    with pytest.raises(cc.DeckError, match=r"top.cir:4: library file 'models.lib' not found"):
        cc.read(tmp_path / "deck" / "top.cir")


def test_sources_controlled_sources_and_control_lines():
    d = deck("""\
        sources
        vin in 0 dc 1 ac 2 45 pulse(0 1 1n 1n 1n 5n 10n)
        i1 0 a sin(0 1m 1k) m=2
        v2 b 0 pwl(0 0 1n 1 2n 0) r=0 td=1n
        v3 c 0 exp(0 1 1n 2n)
        v4 d 0 ac
        .subckt amp in out
        vs in x 0
        e1 out 0 x 0 10
        f1 out 0 vs 2
        g1 out 0 x 0 1m
        h1 y 0 vs 100
        .ends
        xa in out amp
        .options reltol=1e-4 method=gear temp=50 klu
        .temp 60
        .ic v(out)=1
        .nodeset v(in)=0.5
        .op
        .dc vin 0 1 0.5 v2 0 2 1
        .tran 1n 10n 2n 100p uic
        .ac oct 5 1 1k
        .noise v(out,in) vin dec 10 1 1k
        .control
        run
        plot v(out)
        .endc
        """)
    c = d.circuit
    vin = c.element("vin")
    assert (vin.value, vin.ac, vin.waveform) == (1.0, (2.0, 45.0), cc.Pulse(0, 1, 1e-9, 1e-9, 1e-9, 5e-9, 10e-9))
    assert c.element("i1").waveform == cc.Sin(0, 1e-3, 1e3) and c.element("i1").ac == (0.0, 0.0)
    assert c.element("v2").waveform == cc.Pwl((0, 1e-9, 2e-9), (0, 1, 0), r=0.0, td=1e-9)
    assert c.element("v3").waveform == cc.Exp(0, 1, 1e-9, 2e-9)
    assert c.element("v4").ac == (1.0, 0.0)
    assert c.element("f.xa.f1").control == "v.xa.vs" and c.element("h.xa.h1").nodes == ("xa.y", "0")
    assert c.element("e.xa.e1").nodes == ("out", "0", "xa.x", "0")
    assert (d.options.reltol, d.options.method, d.options.temp) == (1e-4, "gear", 60.0)
    assert c.ic == {"out": 1.0} and c.nodeset == {"in": 0.5}
    kinds = [(a.kind, {k: v for k, v in a.args.items() if not isinstance(v, np.ndarray)}) for a in d.analyses]
    assert kinds == [
        ("op", {}),
        ("dc", {"source": "vin", "source2": "v2"}),
        ("tran", {"tstep": 1e-9, "tstop": 1e-8, "uic": True, "tstart": 2e-9, "tmax": 1e-10}),
        ("ac", {"kind": "oct", "points": 5, "fstart": 1.0, "fstop": 1e3}),
        ("noise", {"output": "out", "ref": "in", "input_source": "vin", "kind": "dec", "points": 10,
                   "fstart": 1.0, "fstop": 1e3}),
    ]
    assert np.allclose(d.analyses[1].args["values"], [0, 0.5, 1]) and np.allclose(d.analyses[1].args["values2"],
                                                                                   [0, 1, 2])
    # Nothing dropped silently: an unused option and the .control commands are reported.
    assert any("'klu' not used" in m for m in d.messages)
    assert any(".control commands not run" in m and "plot v(out)" in m for m in d.messages)


RANDOM = """\
random draws
.param p=agauss(1,0.1,1) q=p s=gauss(10,0.1,2) u=aunif(0,1) w=unif(2,0.5) z=agauss(5,1,0)
.subckt cell a
rc a 0 {agauss(100,10,1)}
.ends
v1 a 0 1
r1 a 0 {p}
r2 a 0 {p}
r3 a 0 {q}
r4 a 0 {q}
r5 a 0 {s}
r6 a 0 {2+u}
r7 a 0 {w}
r8 a 0 {z}
x1 a cell
x2 a cell
"""


def test_random_draws_per_use_per_instance_and_per_sample():
    one = values(deck(RANDOM, seed=5))
    # Each use of a parameter written with a random function draws anew;
    # q = p draws once; a draw on a line inside a subcircuit draws per instance.
    assert one["r1"] != one["r2"] and one["r3"] == one["r4"] and one["r.x1.rc"] != one["r.x2.rc"]
    assert one["r8"] == 5.0                                  # sigma 0: the nominal value
    assert values(deck(RANDOM, seed=5)) == one               # reproducible from the seed
    assert values(deck(RANDOM, seed=6))["r1"] != one["r1"]
    nominal = values(deck(RANDOM, nominal=True))
    assert [nominal[k] for k in ("r1", "r3", "r5", "r6", "r7", "r.x1.rc")] == [1, 1, 10, 2, 2, 100]

    k = 4000
    d = deck(RANDOM, seed=7, samples=k)
    s = {name: np.asarray(v) for name, v in d.samples.elements.items()}
    assert d.samples.count == k and all(v.shape == (k,) for v in s.values())
    assert np.all(s["r1"] != s["r2"]) and np.array_equal(s["r3"], s["r4"])
    # The spreads ngspice defines: agauss sigma = avar/sig, gauss sigma = nom*rvar/sig,
    # aunif and unif uniform over nom -+ avar (nom*rvar).
    assert np.std(s["r1"]) == pytest.approx(0.1, rel=0.05) and np.mean(s["r1"]) == pytest.approx(1, abs=0.01)
    assert np.std(s["r5"]) == pytest.approx(0.5, rel=0.05)
    assert np.std(s["r6"]) == pytest.approx(1 / math.sqrt(3), rel=0.05)
    assert np.std(s["r7"]) == pytest.approx(1 / math.sqrt(3), rel=0.05)
    assert all(1 <= s[r].min() and s[r].max() < 3 for r in ("r6", "r7"))
    assert np.std(s["r.x1.rc"] - s["r.x2.rc"]) == pytest.approx(10 * math.sqrt(2), rel=0.05)
    assert "r8" not in s
    again = deck(RANDOM, seed=7, samples=k).samples.elements
    assert all(np.array_equal(s[name], again[name]) for name in s)


DRAWN_AREA = """\
    diode area drawn per sample
    .osdi {diode}
    .model dm diode is=1e-14 n=1
    v1 in 0 dc 1
    r1 in out 1k
    n1 out 0 dm area={{agauss(1, 0.3, 1)}}
    .op
    .dc v1 0 1 0.5
    """


def diode_behind_1k(area):
    """v(out) of 1 V, 1 kΩ and the diode (is 1e-14, n 1, 27 °C) per area: (1 - v)/1k = area·is·(e^(v/Vt) - 1)."""
    vt = 1.380649e-23 * 300.15 / 1.602176634e-19
    v = np.full(np.shape(area), 0.6)
    for _ in range(60):
        f = (1 - v) / 1e3 - area * 1e-14 * np.expm1(v / vt)
        v = v - f / (-1e-3 - area * 1e-14 * np.exp(v / vt) / vt)
    return v


@pytest.mark.parametrize("analysis", [
    "dc",
    "op",
])
def test_monte_carlo_analyses_use_each_samples_device_draws(analysis):
    # DC sweeps, AC and noise run a circuit per sample, op and tran all samples at once: each sample
    # must see its own draw of the diode's area, to 1e-9 V of the diode equation.
    d = deck(DRAWN_AREA.format(diode=DIODE), seed=4, samples=4)
    area = np.asarray(d.samples.devices["n1"]["area"])
    assert np.ptp(area) > 0.1
    out = cc.run_deck(d)[analysis]["v(out)"]
    np.testing.assert_allclose(out[:, -1] if analysis == "dc" else out, diode_behind_1k(area), rtol=0, atol=1e-9)


def test_osdi_devices_cards_and_instance_parameters():
    text = f"""\
        diode behind a resistor
        .osdi {DIODE}
        .subckt dsub a c area=1
        .model dm diode is={{1e-14*area}} n=1 bogus=3 level=1
        n1 a c dm area={{area}}
        .ends
        v1 in 0 5
        r1 in out 1k
        x1 out 0 dsub area=2
        x2 out 0 dsub area=3
        .op
        """
    d = deck(text)
    rows = {dev.name: dict(zip(dev.model.param_names, dev.params)) for dev in d.circuit.devices}
    # Each instance's card evaluated with its own parameters: a row per device.
    assert rows["n.x1.n1"]["is"] == pytest.approx(2e-14) and rows["n.x2.n1"]["is"] == pytest.approx(3e-14)
    assert rows["n.x1.n1"]["area"] == 2 and np.isnan(rows["n.x1.n1"]["cj0"])
    assert [dev.nodes for dev in d.circuit.devices] == [("out", "0"), ("out", "0")]
    assert [m for m in d.messages if "bogus" in m and "ignored" in m]   # as ngspice: a warning, not an error
    # The same circuit built by hand gives the same operating point.
    c = cc.Circuit()
    c.voltage_source("v1", "in", "0", dc=5.0)
    c.resistor("r1", "in", "out", 1e3)
    c.device("d1", str(DIODE), ["out", "0"], {"is": 2e-14, "n": 1, "area": 2})
    c.device("d2", str(DIODE), ["out", "0"], {"is": 3e-14, "n": 1, "area": 3})
    got = cc.run_deck(d)["op"]["v(out)"]
    assert float(got) == pytest.approx(float(cc.op(c)["v(out)"]), rel=1e-12)


def test_run_deck_reports_progress_per_analysis_and_sample():
    d = deck("""\
        rc divider of drawn resistors
        v1 in 0 1 ac 1
        r1 in out {agauss(1k,100,1)}
        c1 out 0 1n
        r2 out 0 1k
        .op
        .ac dec 2 1k 10k
        """, seed=3, samples=3)
    calls = []
    out = cc.run_deck(d, progress=lambda *a: calls.append(a))
    # Each analysis announced once; the sample-by-sample one after every sample.
    assert calls == [("op", 0, 1), ("ac", 0, 1), ("ac", 1, 3), ("ac", 2, 3), ("ac", 3, 3)]
    assert out["op"]["v(out)"].shape == (3,) and out["ac"]["v(out)"].shape[0] == 3


def files(tmp_path, spec: dict) -> pathlib.Path:
    for name, text in spec.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    return tmp_path / "top.cir"


LIB = ".lib tt\nr9 a 0 1\n.endl tt\n"


@pytest.mark.parametrize("spec, where, expected", [
    ({"top.cir": ".model m1 nosuch a=1\nn1 a 0 m1\n"}, "top.cir:2", "unknown model type 'nosuch'"),
    ({"top.cir": "v1 a 0 1\n.include nothere.inc\n"}, "top.cir:3", "include file 'nothere.inc' not found"),
    ({"top.cir": ".lib nolib.lib tt\n"}, "top.cir:2", "library file 'nolib.lib' not found"),
    ({"top.cir": ".lib m.lib ff\n", "m.lib": LIB}, "top.cir:2", "has no section 'ff' (sections: tt)"),
    ({"top.cir": ".lib m.lib tt\n", "m.lib": ".lib tt\nr9 a 0 1\n"}, "m.lib:1", "section 'tt' has no .endl"),
    ({"top.cir": "r1 a 0 {nope*2}\n"}, "top.cir:2", "undefined parameter 'nope'"),
    ({"top.cir": ".param x={y}\nr1 a 0 {x}\n"}, "top.cir:2", "undefined parameter 'y'"),
    ({"top.cir": "r1 a 0 {1+*2}\n"}, "top.cir:2", "unexpected '*'"),
    ({"top.cir": ".subckt s a b\nr1 a b 1\n.ends\nx1 n s\n"}, "top.cir:5", "has 2 nodes (a b), got 1"),
    ({"top.cir": "x1 n s\n"}, "top.cir:2", "unknown subcircuit 's'"),
    ({"top.cir": "x1\n"}, "top.cir:2", "x1: expected nodes and a subcircuit name"),
    ({"top.cir": "n1 a 0 nomod\n"}, "top.cir:2", "n1: unknown model 'nomod'"),
    ({"top.cir": "n1\n"}, "top.cir:2", "n1: expected nodes and a model name"),
    ({"top.cir": ".subckt s a b\nr1 a b 1\n"}, "top.cir:2", "subcircuit 's' has no .ends"),
    ({"top.cir": ".if (1)\nr1 a 0 1\n"}, "top.cir:2", ".if without .endif"),
    ({"top.cir": ".endif\n"}, "top.cir:2", ".endif without .if"),
    ({"top.cir": "d1 a 0 dmod\n"}, "top.cir:2", "this reader takes R C L V I E F G H"),
    ({"top.cir": f".osdi {DIODE}\n.model dm diode\nn1 a 0 dm bogus=1\n"}, "top.cir:4",
     "no instance parameter 'bogus'"),
    ({"top.cir": ".tran 1n\n"}, "top.cir:2", ".tran expects tstep tstop"),
    ({"top.cir": "v1 a 0 pulse(0)\n"}, "top.cir:2", "PULSE takes 2 to 8 values"),
    ({"top.cir": "v1 a 0 1 2\n"}, "top.cir:2", "unexpected '2'"),
    ({"top.cir": "r1 a 0 1\nR1 a 0 2\n"}, "top.cir:3", "'r1' is defined twice"),
    ({"top.cir": ".dc temp 0 100 10\n"}, "top.cir:2", "a temperature sweep is not supported"),
], ids=["model type", "include", "library", "section", "endl", "parameter", "parameter of a parameter",
        "expression", "node count", "subcircuit", "subcircuit name", "model", "model name", "ends", "endif", "stray endif", "element",
        "instance parameter", "tran", "pulse", "source", "twice", "dc temp"])
def test_bad_decks_name_the_file_the_line_and_what_was_expected(tmp_path, spec, where, expected):
    spec = {name: ("bad deck\n" + text if name == "top.cir" else text) for name, text in spec.items()}
    with pytest.raises(cc.DeckError) as error:
        cc.read(files(tmp_path, spec))
    assert where in str(error.value) and expected in str(error.value)
    assert isinstance(error.value, cc.CircuitError)


def cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "corvel.circuit", *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, timeout=900)


def test_command_line_writes_every_vector_and_samples(tmp_path):
    rlc = REPO / "examples" / "decks" / "rlc_filter.cir"
    run = cli(rlc, "-o", tmp_path / "rlc.npz", "--plot", tmp_path / "rlc.png")
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "rlc.png").stat().st_size > 10_000
    assert "title: RLC low-pass filter" in run.stdout and "seed:" in run.stdout
    z = np.load(tmp_path / "rlc.npz")
    assert {"ac/frequency", "ac/v(out)", "ac/i(l1)", "tran/time", "tran/v(out)", "tran/i(vin)"} <= set(z.keys())
    assert z["ac/v(out)"].dtype == np.complex128 and z["tran/time"].shape == z["tran/v(out)"].shape

    mc = tmp_path / "mc.cir"
    mc.write_text("mc\nv1 in 0 1 ac 1\nr1 in out {agauss(1k,100,1)}\nr2 out 0 1k\nc1 out 0 1n\n"
                  ".op\n.ac lin 3 1k 10k\n.control\nrun\n.endc\n")
    one = cli(mc, "--samples", "4", "--seed", "3", "-o", tmp_path / "one.npz")
    two = cli(mc, "--samples", "4", "-o", tmp_path / "two.npz", "--seed", "3", "--processes", "2")
    assert one.returncode == 0 and two.returncode == 0, one.stderr + two.stderr
    assert "seed: 3, 4 samples" in one.stdout and ".control commands not run" in one.stdout
    a, b = np.load(tmp_path / "one.npz"), np.load(tmp_path / "two.npz")
    assert a["op/v(out)"].shape == (4,) and a["ac/v(out)"].shape == (4, 3)
    assert np.ptp(a["op/v(out)"]) > 0
    for key in a.keys():
        np.testing.assert_allclose(a[key], b[key], rtol=1e-12)

    bad = cli(tmp_path / "none.cir")
    assert bad.returncode == 1 and "none.cir" in bad.stderr
