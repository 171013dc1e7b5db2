// Affine matrices and the world transform of a drawing context. Points are
// row vectors: [x y 1] * M, so "prepend" applies the new operation first.
#include <cmath>
#include <new>

#include "objects.h"

using namespace lumetta::engine;

namespace {

MatrixObject *AsMatrix(Gdiplus::GpMatrix *matrix) { return dynamic_cast<MatrixObject *>(matrix); }

// a * b: a applied first, then b.
MatrixObject Multiply(const MatrixObject &a, const MatrixObject &b) {
    MatrixObject r;
    r.m11 = a.m11 * b.m11 + a.m12 * b.m21;
    r.m12 = a.m11 * b.m12 + a.m12 * b.m22;
    r.m21 = a.m21 * b.m11 + a.m22 * b.m21;
    r.m22 = a.m21 * b.m12 + a.m22 * b.m22;
    r.dx = a.dx * b.m11 + a.dy * b.m21 + b.dx;
    r.dy = a.dx * b.m12 + a.dy * b.m22 + b.dy;
    return r;
}

// Sine and cosine of an angle in degrees, exact at multiples of 90.
void SinCosDegrees(double degrees, double *s, double *c) {
    double turn = std::fmod(degrees, 360.0);
    if (turn < 0) turn += 360.0;
    if (turn == 0.0 || turn == 90.0 || turn == 180.0 || turn == 270.0) {
        int q = int(turn / 90.0);
        static const double kSin[4] = {0, 1, 0, -1}, kCos[4] = {1, 0, -1, 0};
        *s = kSin[q];
        *c = kCos[q];
        return;
    }
    double r = turn * (M_PI / 180.0);
    *s = std::sin(r);
    *c = std::cos(r);
}

}  // namespace

namespace Gdiplus::DllExports {

GpStatus WINGDIPAPI GdipCreateMatrix(GpMatrix **matrix) {
    if (!matrix) return InvalidParameter;
    *matrix = new (std::nothrow) MatrixObject();
    return *matrix ? Ok : OutOfMemory;
}

GpStatus WINGDIPAPI GdipRotateMatrix(GpMatrix *matrix, REAL angle, GpMatrixOrder order) {
    MatrixObject *m = AsMatrix(matrix);
    if (!m || !std::isfinite(angle) || (order != MatrixOrderPrepend && order != MatrixOrderAppend))
        return InvalidParameter;
    // y grows downwards, so a positive angle turns clockwise on screen.
    double s, c;
    SinCosDegrees(angle, &s, &c);
    MatrixObject rotation;
    rotation.m11 = float(c);
    rotation.m12 = float(s);
    rotation.m21 = float(-s);
    rotation.m22 = float(c);
    *m = order == MatrixOrderPrepend ? Multiply(rotation, *m) : Multiply(*m, rotation);
    return Ok;
}

GpStatus WINGDIPAPI GdipDeleteMatrix(GpMatrix *matrix) {
    if (!matrix) return InvalidParameter;
    delete matrix;
    return Ok;
}

GpStatus WINGDIPAPI GdipSetWorldTransform(GpGraphics *graphics, GpMatrix *matrix) {
    auto *g = dynamic_cast<GraphicsObject *>(graphics);
    MatrixObject *m = AsMatrix(matrix);
    if (!g || !m) return InvalidParameter;
    g->world = *m;  // a copy: later changes to the matrix don't reach the context
    return Ok;
}

}  // namespace Gdiplus::DllExports
