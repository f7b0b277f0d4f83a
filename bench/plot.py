"""The plot of the report: batch_get's cost and device work per call against the number of faces."""

from __future__ import annotations

from pathlib import Path

from figures import Row


def plot_batch_get(rows: list[Row], path: Path, standins: list[str]) -> None:
    """One line per swapper in ``rows`` (rows whose values name a series and a face count): the time per call,
    that of the bare network runs and the difference on the left, the device operations per call on the right.
    Both axes of both panels are linear, so that cost growing linearly with the faces shows as a line."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series: dict[str, list[dict]] = {}
    for row in rows:
        series.setdefault(row.values["series"], []).append(row.values)
    figure, (cost, work) = plt.subplots(1, 2, figsize=(12, 5), layout="constrained")
    for name, points in series.items():
        points = sorted(points, key=lambda point: point["faces"])
        faces = [point["faces"] for point in points]
        (line,) = cost.plot(faces, [point["seconds"] * 1e3 for point in points], marker="o", label=f"{name}.batch_get")
        cost.plot(
            faces,
            [point["bare_seconds"] * 1e3 for point in points],
            marker="o",
            linestyle="--",
            color=line.get_color(),
            label=f"{name}: bare network runs",
        )
        cost.plot(
            faces,
            [(point["seconds"] - point["bare_seconds"]) * 1e3 for point in points],
            marker="o",
            linestyle=":",
            color=line.get_color(),
            label=f"{name}: batch_get less the network runs",
        )
        operations = [point["operations"] for point in points]
        if None not in operations:
            work.plot(faces, operations, marker="o", color=line.get_color(), label=f"{name}.batch_get")
            for count, value in zip(faces, operations):
                work.annotate(str(value), (count, value), textcoords="offset points", xytext=(4, 4), fontsize=8)
    all_faces = sorted({row.values["faces"] for row in rows})
    for axes in (cost, work):
        axes.set_xticks(all_faces, [str(count) for count in all_faces])
        axes.set_xlim(left=0)
        axes.set_ylim(bottom=0)
        axes.set_xlabel("faces per call (linear)")
        axes.grid(True, alpha=0.3)
    cost.set_ylabel("milliseconds per call, median (linear)")
    cost.set_title("time per call")
    work.set_ylabel("device operations per call (linear)")
    work.set_title("device operations per call, as the CuPy stand-in counts them")
    if not work.lines:
        work.text(
            0.5,
            0.5,
            "not counted: this CuPy has no device-work counter",
            ha="center",
            va="center",
            transform=work.transAxes,
        )
    where = f"CPU stand-ins for {', '.join(standins)}" if standins else "real CuPy and TensorRT on the GPU"
    figure.suptitle(f"batch_get per call against the faces, max_batch 16, trivial network; {where}")
    # Below both panels, so that no line of either runs under it.
    handles, labels = cost.get_legend_handles_labels()
    figure.legend(handles, labels, loc="outside lower center", ncols=3, fontsize=9)
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    plt.close(figure)
