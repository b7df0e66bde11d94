/* Does nothing: the cost of starting and ending a static process, the least any run can cost. */
int main(void) {
  return 0;
}
