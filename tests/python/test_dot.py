import html
import re
import shutil
import subprocess

import pytest

import _vek
from _vek import equation, load, var

NODE = re.compile(r'^\s*n(\d+) \[label="((?:[^"\\]|\\.)*)", shape=(\w+)(.*)\];$', re.M)
EDGE = re.compile(r"^\s*n(\d+) -> n(\d+)(?: \[(.*)\])?;$", re.M)


def nodes_of(text):
    """id -> (label as written, shape, further attributes)."""
    return {int(i): (label, shape, rest) for i, label, shape, rest in NODE.findall(text)}


def edges_of(text):
    return {(int(a), int(b)): attributes for a, b, attributes in EDGE.findall(text)}


def caption(label):
    """The first line of a label, "id: operation"; results have a second."""
    return label.split("\\n")[0]


def results(label):
    """What a node is as a result ("f0", "∂f0/∂x"), from its second line."""
    lines = label.split("\\n")
    return lines[1].split(", ") if len(lines) > 1 else []


def by_label(nodes, suffix):
    found = [(i, shape) for i, (label, shape, _) in nodes.items() if caption(label).endswith(suffix)]
    assert len(found) == 1, (suffix, nodes)
    return found[0]


def render_svg(text):
    done = subprocess.run(["dot", "-Tsvg"], input=text.encode(), capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b"", done.stderr.decode()
    return html.unescape(done.stdout.decode())


def test_sine_symbol_output_and_jacobian_entry():
    nodes = nodes_of(equation(lambda: _vek.sin(var("x"))).to_dot())
    x, shape = by_label(nodes, ": x")
    assert shape == "box" and nodes[x][0] == f"{x}: x"
    assert by_label(nodes, ": sin")[1] == "doubleoctagon"
    assert by_label(nodes, ": cos")[1] == "doubleoctagon", "the only Jacobian entry"


def test_newer_operations_are_labelled_by_name():
    nodes = nodes_of(equation("floor(x) * mod(x, 3) + expm1(x)").to_dot(True))
    for name in ("floor", "mod", "expm1"):
        by_label(nodes, ": " + name)


def test_symbols_and_constants_that_are_outputs_stand_out():
    nodes = nodes_of(equation(lambda: var("x") * var("y")).to_dot())
    assert {shape for _, shape, _ in nodes.values()} == {"doubleoctagon"}, "both Jacobian entries are symbols"
    nodes = nodes_of(equation(lambda: 3.0 * var("x")).to_dot())
    assert by_label(nodes, ": 3")[1] == "doubleoctagon"


@pytest.mark.parametrize("value, text", [(0.5, "0.5"), (1e100, "1e+100"), (0.1, "0.1"), (-2.0, "-2")])
def test_constants_in_shortest_form(value, text):
    nodes = nodes_of(equation(lambda: var("x") + value * var("y")).to_dot())
    labels = [label for label, _, _ in nodes.values()]
    assert any(caption(label).endswith(": " + text) for label in labels), labels


def test_operand_positions_on_ordered_edges_only():
    text = equation(lambda: [var("x") / var("y"), var("x") + var("y")]).to_dot()
    nodes, edges = nodes_of(text), edges_of(text)
    x, y = by_label(nodes, ": x")[0], by_label(nodes, ": y")[0]
    quotient = [i for i, (label, _, _) in nodes.items() if caption(label).endswith(": /") and (i, y) in edges][0]
    assert edges[(quotient, x)] == 'label="0"' and edges[(quotient, y)] == 'label="1"'
    total = by_label(nodes, ": +")[0]
    assert edges[(total, x)] == "" and edges[(total, y)] == ""


def test_all_adds_dead_nodes_and_keeps_the_rest():
    def model():
        x = var("x")
        _vek.exp(x)  # built in the arena, needed by no output
        return x * x

    eq = equation(model)
    live, everything = eq.to_dot(), eq.to_dot(True)
    live_nodes, all_nodes = nodes_of(live), nodes_of(everything)
    assert not any(caption(label).endswith(": exp") for label, _, _ in live_nodes.values())
    dead, _ = by_label(all_nodes, ": exp")
    assert "style=dashed" in all_nodes[dead][2]
    for i, (label, shape, rest) in live_nodes.items():
        assert all_nodes[i] == (label, shape, rest), "live nodes are drawn the same in both scopes"
    assert eq.to_dot(all=False) == live


def test_dot_renders_with_graphviz_and_shows_every_label(tmp_path):
    if shutil.which("dot") is None:
        pytest.skip("Graphviz is not installed (scripts/setup-system.sh installs it)")

    def model():
        x, odd = var("x"), var('odd "name" \\ é')
        return [_vek.select(x < odd, _vek.atan2(x, odd), x**2.5), _vek.hypot(x, 1e100)]

    eq = equation(model)
    eq.save(tmp_path / "m.vek")
    for made in (eq, load(tmp_path / "m.vek")):
        for text in (made.to_dot(), made.to_dot(True)):
            svg = render_svg(text)
            for i, (label, _, _) in nodes_of(text).items():
                for line in label.split("\\n"):
                    shown = re.sub(r"\\(.)", r"\1", line)
                    assert f">{shown}</text>" in svg, (i, shown)
            assert re.search(r'>\d+: odd "name" \\ é</text>', svg), "quotes and backslashes survive"


def test_results_are_labelled_with_what_they_are():
    nodes = nodes_of(equation(["x*y", "y"]).to_dot())
    named = {caption(label).split(": ")[1]: results(label) for label, _, _ in nodes.values()}
    # y is the second output and the derivative of the first along x.
    assert named == {"x": ["∂f0/∂y"], "y": ["f1", "∂f0/∂x"], "*": ["f0"], "1": ["∂f1/∂y"]}


def test_a_named_model_names_its_lone_output():
    def area():
        return var("w") * var("h")

    def pair():
        return [var("w"), var("h")]

    named = lambda eq: sorted(r for label, _, _ in nodes_of(eq.to_dot()).values() for r in results(label))
    assert named(equation(area)) == ["area", "∂area/∂h", "∂area/∂w"]
    assert named(equation(lambda: var("w") * var("h"))) == ["f0", "∂f0/∂h", "∂f0/∂w"]
    assert named(equation(pair)) == ["f0", "f1", "∂f0/∂w", "∂f1/∂h"]


def test_the_model_alone_has_no_derivative_nodes():
    eq = equation(lambda: _vek.sin(var("x")) * var("y"))
    assert eq.to_dot() == eq.to_dot(derivatives=True)
    alone = nodes_of(eq.to_dot(derivatives=False))
    assert sorted(caption(label).split(": ")[1] for label, _, _ in alone.values()) == ["*", "sin", "x", "y"]
    assert [results(label) for label, _, _ in alone.values() if results(label)] == [["f0"]]
    with pytest.raises(TypeError):
        eq.to_dot(False, False)  # keyword only: two flags side by side are too easy to swap
